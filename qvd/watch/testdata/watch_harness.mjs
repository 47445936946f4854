// Runs the watcher script's scheduled handler under Node, as the Workers
// platform would: a key-value namespace in memory, the alive address a real
// HTTP server on loopback whose answer each run chooses, and the mail
// service's endpoint answered here. Prints what every run did as JSON.
//
// Usage: node watch_harness.mjs <script> <scenario JSON>
//   scenario: {"env": {bindings}, "state": raw text or null,
//              "runs": [{"alive": {"status": N, "body": T, "location": L} or
//                        {"drop": true}, "mail": status}]}
import http from "node:http";
import { pathToFileURL } from "node:url";

const [script, scenarioText] = process.argv.slice(2);
const scenario = JSON.parse(scenarioText);
const worker = (await import(pathToFileURL(script).href)).default;

let answer = { status: 200, body: "ok" };
let checks = [];
const server = http.createServer((req, res) => {
  checks.push({ method: req.method, path: req.url, token: req.headers["x-quorvane-watch"] ?? null });
  if (answer.drop) {
    req.socket.destroy();
    return;
  }
  const headers = { "Content-Type": "text/plain" };
  if (answer.location) headers["Location"] = answer.location;
  res.writeHead(answer.status, headers);
  res.end(answer.body ?? "");
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const base = "http://127.0.0.1:" + server.address().port;

let kv = scenario.state ?? null;
let writes = 0;
const STATE = {
  async get(key) {
    return key === "state" ? kv : null;
  },
  async put(key, value) {
    if (key !== "state") throw new Error("unexpected key " + key);
    kv = value;
    writes++;
  },
};

let mailStatus = 200;
let mails = [];
const realFetch = globalThis.fetch;
globalThis.fetch = async (url, init = {}) => {
  if (String(url).startsWith("https://api.resend.com/")) {
    mails.push({ url: String(url), method: init.method, headers: init.headers, body: JSON.parse(init.body) });
    return new Response("{}", { status: mailStatus });
  }
  return realFetch(url, init);
};

const env = Object.assign({ ALIVE_URL: base + "/.quorvane/alive" }, scenario.env, { STATE });
const out = [];
for (const run of scenario.runs) {
  answer = run.alive ?? { status: 200, body: "ok" };
  mailStatus = run.mail ?? 200;
  checks = [];
  mails = [];
  const before = writes;
  await worker.scheduled({ cron: "* * * * *" }, env, { waitUntil() {} });
  out.push({ checks, mails, wrote: writes - before, state: kv === null ? null : JSON.parse(kv) });
}
server.close();
process.stdout.write(JSON.stringify(out) + "\n");
process.exit(0);
