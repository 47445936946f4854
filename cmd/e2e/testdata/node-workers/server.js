// Says which release it is.
const http = require("http");
const fs = require("fs");

const release = fs.readFileSync(__dirname + "/release.txt", "utf8").trim();
http
  .createServer((req, res) => res.end("release " + release + "\n"))
  .listen(Number(process.env.PORT || 8080), "0.0.0.0");
