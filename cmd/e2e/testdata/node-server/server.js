// A small server that says which release it is, answers slowly on /slow,
// and keeps a WebSocket open on /ws (it echoes what it is sent).
const http = require("http");
const fs = require("fs");
const crypto = require("crypto");

const release = fs.readFileSync(__dirname + "/release.txt", "utf8").trim();

const server = http.createServer((req, res) => {
  if (req.url.startsWith("/slow")) {
    setTimeout(() => res.end("slow " + release + "\n"), 1500);
    return;
  }
  res.end("release " + release + "\n");
});

server.on("upgrade", (req, socket) => {
  const key = req.headers["sec-websocket-key"] || "";
  const accept = crypto.createHash("sha1").update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
  socket.write(
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
      "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
  socket.on("data", (d) => socket.write(d));
  socket.on("error", () => {});
});

server.listen(Number(process.env.PORT || 8080), "0.0.0.0");
