// A stand-in for the online address, for the page's side of the owner's
// sign-in: it serves the built files as the daemon does and answers
// /ui/login and /v1/ the way the online address does. The daemon's own
// online address has no owner's sign-in in this build, so the page's
// online paths are tried against this.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { randomBytes } from "node:crypto";

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".txt": "text/plain" };

export function startStandIn(dir) {
  const s = {
    password: "correct horse " + randomBytes(4).toString("hex"),
    session: randomBytes(32).toString("base64url"),
    lockOut: false,
    logins: [],
    bearers: [],
    port: 0,
  };
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname === "/ui/login") {
      let body = "";
      for await (const c of req) body += c;
      const v = JSON.parse(body || "{}");
      s.logins.push({ username: v.username, password: v.password });
      res.setHeader("Cache-Control", "no-store");
      if (s.lockOut) return void res.writeHead(429).end();
      if (v.username !== "owner" || v.password !== s.password) return void res.writeHead(401).end();
      res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify({ session: s.session }));
      return;
    }
    if (url.pathname.startsWith("/v1/")) {
      // Every session has lapsed here: the daemon was restarted, say.
      s.bearers.push((req.headers.authorization ?? "").replace(/^Bearer /, ""));
      return void res.writeHead(401, { "Cache-Control": "no-store" }).end();
    }
    const rel = normalize(url.pathname).replace(/^\/+/, "") || "index.html";
    try {
      const data = await readFile(join(dir, rel));
      res.writeHead(200, { "Content-Type": types[extname(rel)] ?? "application/octet-stream" }).end(data);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      s.port = server.address().port;
      let closed = false;
      s.close = () =>
        new Promise((r) => {
          if (closed) return r();
          closed = true;
          server.closeAllConnections();
          server.close(() => r());
        });
      resolve(s);
    });
  });
}
