// Answers with what the build fetched and what its probe could reach.
const fs = require("fs");
const http = require("http");
const isNumber = require("is-number");

const body =
  `is-number says ${isNumber(5)}\n` +
  fs.readFileSync("/deps/qvt_greeting.py", "utf8") +
  fs.readFileSync("/app/probe.txt", "utf8");
http.createServer((req, res) => res.end(body)).listen(Number(process.env.PORT || 8080), "0.0.0.0");
