// The front's part for the online address, as the walk needs it: TLS for the
// online host name on port 443 of a loopback address of its own, and every
// request passed on unchanged to the daemon's online listener with the
// visitor's address in X-Forwarded-For, as the real front does. Which
// visitor it reports is the walk's to choose, so that a locked-out visitor
// can be followed by a new one.
import { execFileSync } from "node:child_process";
import { request as httpRequest } from "node:http";
import { createServer } from "node:https";
import { readFileSync } from "node:fs";
import { join } from "node:path";

export const ONLINE_NAME = "dash.test";
// A loopback address of this run's own, so that two walks at once don't
// meet on port 443.
const octet = () => 2 + Math.floor(Math.random() * 250);
export const FRONT_IP = `127.${octet()}.${octet()}.${octet()}`;

// A self-signed certificate for the name; the walk's browser contexts are
// told to take it.
function certificate(dir, name) {
  const key = join(dir, "front.key");
  const cert = join(dir, "front.crt");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", key, "-out", cert, "-days", "1", "-subj", `/CN=${name}`, "-addext", `subjectAltName=DNS:${name}`,
  ], { stdio: "ignore", timeout: 20_000 });
  return { key: readFileSync(key), cert: readFileSync(cert) };
}

export function startFront(dir, onlinePort) {
  const f = { visitor: "198.51.100.7", requests: 0 };
  const server = createServer(certificate(dir, ONLINE_NAME), (req, res) => {
    f.requests++;
    const up = httpRequest(
      {
        host: "127.0.0.1",
        port: onlinePort(),
        method: req.method,
        path: req.url,
        headers: { ...req.headers, "x-forwarded-for": f.visitor },
        timeout: 60_000,
      },
      (a) => {
        res.writeHead(a.statusCode, a.headers);
        a.pipe(res);
      },
    );
    up.on("error", () => {
      if (!res.headersSent) res.writeHead(502);
      res.end();
    });
    req.pipe(up);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(443, FRONT_IP, () => {
      let closed = false;
      f.close = () =>
        new Promise((r) => {
          if (closed) return r();
          closed = true;
          server.closeAllConnections();
          server.close(() => r());
        });
      resolve(f);
    });
  });
}

// One request at the online listener as the front passes it on.
export function atOnline(port, { method = "GET", path, headers = {}, body, visitor }) {
  return new Promise((resolve, reject) => {
    const r = httpRequest(
      {
        host: "127.0.0.1",
        port,
        method,
        path,
        headers: { Host: ONLINE_NAME, "X-Forwarded-For": visitor, ...headers },
        timeout: 30_000,
      },
      (a) => {
        let text = "";
        a.setEncoding("utf8");
        a.on("data", (c) => (text += c));
        a.on("end", () => resolve({ status: a.statusCode, headers: a.headers, text }));
      },
    );
    r.on("error", reject);
    r.on("timeout", () => r.destroy(new Error(`${path}: no answer in 30 s`)));
    r.end(body);
  });
}
