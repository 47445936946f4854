// A small server that answers 503 once /tmp/sick exists in its sandbox,
// and 200 otherwise.
const http = require("http");
const fs = require("fs");

const server = http.createServer((req, res) => {
  if (fs.existsSync("/tmp/sick")) {
    res.statusCode = 503;
    res.end("sick\n");
    return;
  }
  res.end("well\n");
});

server.listen(Number(process.env.PORT || 8080), "0.0.0.0");
