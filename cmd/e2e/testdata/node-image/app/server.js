// Answers with the greeting of the local package that `npm ci` installed
// into node_modules while the image was built.
const http = require("http");
const greeting = require("greeting");

http.createServer((req, res) => res.end(greeting("the image"))).listen(Number(process.env.PORT || 8080), "0.0.0.0");
