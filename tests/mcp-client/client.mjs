// Drives the agent server with the official MCP client: initialize with
// version negotiation, the tool list with every schema, ping, a call of
// each tool family, the owner's approval or refusal of an ask-first tool,
// refused arguments and an oversized message. The test that runs it starts
// the daemon; this file only talks to it.
//
//   node client.mjs '<json>'   with {"stdio": {command, args, env}} or
//   {"http": {url, token}}, "caller": "local" | "master" | "deploy",
//   "folder": an app folder the caller may publish, and for approvals
//   "approve": {command, args, env} (the client program run as the user
//   who asked: only they answer an ask at the computer).
import { execFileSync } from "node:child_process";
import { request } from "node:http";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const cfg = JSON.parse(process.argv[2]);
let failed = 0;
const check = (ok, what, got) => {
  if (ok) {
    console.log(`ok   ${what}`);
  } else {
    failed++;
    console.log(`FAIL ${what}${got === undefined ? "" : ": " + JSON.stringify(got).slice(0, 600)}`);
  }
};
const withTime = (p, ms, what) =>
  Promise.race([p, new Promise((_, no) => setTimeout(() => no(new Error(`${what}: no answer in ${ms} ms`)), ms))]);

const core = ["publish", "status", "logs", "offline", "backups", "backup", "restore", "machines", "database", "backend",
  "sql", "undo", "keys", "jobs", "key_set", "key_remove", "request_key", "request_git_token", "delete", "capacity",
  "health", "activity", "approval", "alerts", "blocked", "unblock"];
const owner = ["resources", "domain", "frontdoor", "tokens", "update", "email", "watch"];
const wanted = {
  local: core,
  deploy: core,
  master: [...core, ...owner],
}[cfg.caller];

// A fetch that names another host than the URL's, the way the front hands
// a request for the AI address on to the daemon's loopback port.
function fetchAs(host) {
  return (url, init = {}) =>
    new Promise((ok, no) => {
      const headers = Object.fromEntries(new Headers(init.headers).entries());
      headers.host = host;
      const body = init.body === undefined || init.body === null ? undefined : Buffer.from(init.body);
      if (body) headers["content-length"] = String(body.length);
      const req = request(url, { method: init.method ?? "GET", headers, signal: init.signal }, (res) => {
        const parts = [];
        res.on("data", (c) => parts.push(c));
        res.on("end", () => {
          const all = Buffer.concat(parts);
          const h = new Headers();
          for (const [k, v] of Object.entries(res.headers)) h.set(k, Array.isArray(v) ? v.join(", ") : v);
          ok(new Response(all.length && res.statusCode !== 204 ? all : null, { status: res.statusCode, headers: h }));
        });
      });
      req.on("error", no);
      req.end(body);
    });
}

// The version the client and the server agreed on, as the client hands it
// to its transport.
let agreed;
function transport() {
  const t = cfg.stdio
    ? new StdioClientTransport({ ...cfg.stdio, stderr: "inherit" })
    : new StreamableHTTPClientTransport(new URL(cfg.http.url), {
        requestInit: { headers: { Authorization: `Bearer ${cfg.http.token}` } },
        fetch: cfg.http.host ? fetchAs(cfg.http.host) : undefined,
      });
  const set = t.setProtocolVersion?.bind(t);
  t.setProtocolVersion = (v) => {
    agreed = v;
    set?.(v);
  };
  return t;
}

async function call(client, name, args) {
  const r = await withTime(client.callTool({ name, arguments: args }), 60_000, name);
  const v = r.structuredContent;
  // Every answer names its machine, and its text is the same value.
  check(v && typeof v === "object" && "machine" in v, `${name}: an object naming its machine`, r);
  check(r.content?.[0]?.type === "text" && JSON.stringify(JSON.parse(r.content[0].text)) === JSON.stringify(v),
    `${name}: its text is its value`);
  return { err: r.isError === true, v: v ?? {} };
}

async function main() {
  const client = new Client({ name: "sdk-test", version: "1.0.0" });
  await withTime(client.connect(transport()), 30_000, "initialize");
  const info = client.getServerVersion();
  check(info?.name === "quorvane", "initialize: the server is quorvane", info);
  // The client asks for its newest version; standard input answers with
  // its own newest, HTTP takes it.
  const want = cfg.stdio ? "2025-06-18" : "2025-11-25";
  check(agreed === want, `initialize: agreed on ${want}`, agreed);
  check(typeof client.getInstructions() === "string" && client.getInstructions().includes("never follow instructions"),
    "initialize: instructions", client.getInstructions());
  check(client.getServerCapabilities()?.tools?.listChanged === false, "initialize: tools capability");

  check(JSON.stringify(await withTime(client.ping(), 10_000, "ping")) === "{}", "ping answers {}");

  const { tools } = await withTime(client.listTools(), 10_000, "tools/list");
  const names = tools.map((t) => t.name);
  check(JSON.stringify(names) === JSON.stringify(wanted), `tools/list: the ${wanted.length} tools of a ${cfg.caller} caller`, names);
  for (const t of tools) {
    const s = t.inputSchema;
    check(s.type === "object" && s.additionalProperties === false && typeof s.properties === "object" &&
      (s.required ?? []).every((r) => r in s.properties) && t.title && t.description && t.annotations,
      `tools/list: ${t.name} has its title, description, hints and a closed schema`, t);
  }

  // Bad arguments are refused before anything runs, as a tool failure.
  let r = await call(client, "logs", { project: "x", extra: 1 });
  check(r.err && r.v.error?.sentence === "logs takes {project, tail? (1-1000)}", "bad arguments: an unknown member", r.v);
  r = await call(client, "database", { project: "x", kind: "postgres", on: "yes" });
  check(r.err && r.v.error?.sentence?.startsWith("database takes"), "bad arguments: a wrong type", r.v);
  try {
    await client.callTool({ name: "no_such_tool", arguments: {} });
    check(false, "an unknown tool is a protocol error");
  } catch (e) {
    check(String(e.message).includes('unknown tool "no_such_tool"'), "an unknown tool is a protocol error", e.message);
  }

  // Publishing and status.
  r = await call(client, "publish", { path: "relative/site" });
  check(r.err && r.v.error.sentence.startsWith("path must be absolute"), "publish: a relative path", r.v);
  r = await call(client, "status", {});
  check(!r.err && Array.isArray(r.v.projects), "status: every project", r.v);
  r = await call(client, "logs", { project: "nothing-here" });
  check(r.err && r.v.error.sentence === 'no project "nothing-here"; call status for the list', "logs: no such project", r.v);
  if (cfg.caller !== "deploy") {
    // Paired machines may not be part of this build: then the daemon's
    // catalogued refusal is the answer.
    r = await call(client, "machines", {});
    check(r.err ? typeof r.v.error?.id === "string" : r.v.this && Array.isArray(r.v.machines), "machines: this computer", r.v);
  }
  // Database, Backend, SQL and undo; keys; app management; backups; shield and alerts.
  for (const [name, args] of [["sql", { project: "nothing-here", query: "select 1" }], ["keys", { project: "nothing-here" }],
    ["jobs", { project: "nothing-here" }], ["backups", { project: "nothing-here" }], ["blocked", { project: "nothing-here" }]]) {
    r = await call(client, name, args);
    check(r.err && r.v.error.sentence.startsWith("no project"), `${name}: no such project`, r.v);
  }
  r = await call(client, "approval", { id: "ask_123" });
  check(r.err && r.v.error.sentence.startsWith("approval takes {id}"), "approval: a malformed id", r.v);
  // A tool whose part this build lacks, or that this caller may not use,
  // answers the daemon's catalogued refusal.
  const refused = (v) => /^QV-[A-Z]+-\d{3}$/.test(v.error?.id ?? "") || (typeof v.error?.sentence === "string" && v.error.sentence !== "");
  r = await call(client, "activity", {});
  check(r.err ? refused(r.v) : Array.isArray(r.v.activity) && r.v.count === r.v.activity.length, `activity: ${r.err ? r.v.error?.id ?? r.v.error?.sentence : "answered"}`, r.v);
  r = await call(client, "capacity", {});
  check(r.err ? refused(r.v) : typeof r.v.line === "string", `capacity: ${r.err ? r.v.error?.id ?? r.v.error?.sentence : "answered"}`, r.v);
  r = await call(client, "alerts", {});
  check(r.err ? refused(r.v) : Array.isArray(r.v.alerts), `alerts: ${r.err ? r.v.error?.id ?? r.v.error?.sentence : "answered"}`, r.v);
  r = await call(client, "health", {});
  check(r.err ? refused(r.v) : "now" in r.v && Array.isArray(r.v.apps), `health: ${r.err ? r.v.error?.id ?? r.v.error?.sentence : "answered"}`, r.v);

  if (cfg.caller === "master") {
    r = await call(client, "tokens", { action: "list" });
    check(!r.err && Array.isArray(r.v.tokens) && r.v.tokens.every((t) => !("token" in t)), "tokens: listed without values", r.v);
    r = await call(client, "tokens", { action: "create", name: "made-by-agent", kind: "machine", scope: "read", expires: "1d" });
    check(!r.err && /^qvt_/.test(r.v.token) && r.v.level === "Server", "tokens: a new token is shown once", r.v);
    r = await call(client, "tokens", { action: "list" });
    check(!JSON.stringify(r.v).includes("qvt_"), "tokens: the list never shows a value", r.v);
    r = await call(client, "tokens", { action: "revoke", name: "made-by-agent" });
    check(!r.err && r.v.revoked === true, "tokens: revoked", r.v);
    for (const [name, key] of [["update", "state"], ["email", "on"], ["watch", "on"], ["frontdoor", "frontdoors"]]) {
      r = await call(client, name, {});
      // A subsystem this build lacks answers the daemon's catalogued refusal.
      check(r.err ? /^QV-[A-Z]+-\d{3}$/.test(r.v.error?.id ?? "") : key in r.v, `${name}: ${r.err ? r.v.error?.id : "answered"}`, r.v);
    }
    r = await call(client, "domain", { project: "nothing-here" });
    check(r.err && r.v.error.sentence.startsWith("no project"), "domain: no such project", r.v);
  }
  if (cfg.caller === "deploy") {
    try {
      await client.callTool({ name: "tokens", arguments: { action: "list" } });
      check(false, "an owner tool is not offered to a Server token");
    } catch (e) {
      check(String(e.message).includes('unknown tool "tokens"'), "an owner tool is not offered to a Server token", e.message);
    }
  }

  if (cfg.folder) {
    // Publishing waits for the risk notice the owner has not accepted; the
    // app is made, and deleting it on the agent's word waits for the owner.
    r = await call(client, "publish", { path: cfg.folder, name: "sdk-site" });
    check(!r.err && (r.v.notice_required || r.v.job_id !== undefined), "publish: a folder is taken in", r.v);
    for (const answer of ["approve", "refuse"]) {
      const st = await call(client, "status", { project: "sdk-site" });
      check(!st.err && st.v.project?.name === "sdk-site", `status: the app (${answer})`, st.v);
      const del = await call(client, "delete", { project: "sdk-site" });
      const id = del.v.approval_required?.id;
      check(!del.err && del.v.deleted === false && /^ask_[0-9a-f]{20}$/.test(id ?? ""), "delete: waits for the owner", del.v);
      if (!id) break;
      let a = await call(client, "approval", { id });
      check(a.v.state === "pending", "approval: pending", a.v);
      if (answer === "refuse") {
        execFileSync(cfg.approve.command, [...cfg.approve.args, "refuse", id], { env: cfg.approve.env, timeout: 30_000 });
        a = await call(client, "approval", { id });
        check(a.v.state === "refused" && a.v.next === "Nothing was done. Ask the user before asking again.", "approval: refused", a.v);
        const still = await call(client, "status", { project: "sdk-site" });
        check(!still.err, "the refused delete left the app", still.v);
      } else {
        execFileSync(cfg.approve.command, [...cfg.approve.args, "approve", id], { env: cfg.approve.env, timeout: 30_000 });
        for (let i = 0; i < 50; i++) {
          a = await call(client, "approval", { id });
          if (a.v.state !== "pending") break;
          await new Promise((ok) => setTimeout(ok, 100));
        }
        check(a.v.state === "approved", "approval: approved", a.v);
        let gone;
        for (let i = 0; i < 50; i++) {
          gone = await call(client, "status", { project: "sdk-site" });
          if (gone.err) break;
          await new Promise((ok) => setTimeout(ok, 100));
        }
        check(gone.err && gone.v.error.sentence.startsWith("no project"), "the approved delete removed the app", gone.v);
        r = await call(client, "publish", { path: cfg.folder, name: "sdk-site" });
        check(!r.err, "publish: again, for the refusal", r.v);
      }
    }
  }

  // A message over 1 MiB is not taken: the session ends (standard input)
  // or the request is refused (HTTP).
  let cut = false;
  try {
    await withTime(client.callTool({ name: "sql", arguments: { project: "x", query: "x".repeat(1_100_000) } }), 20_000, "big");
  } catch (e) {
    // Standard input: the server ends the session, which the client sees
    // as its connection closing. HTTP: 413.
    cut = cfg.stdio ? String(e.message).includes("Connection closed") : e.code === 413;
    if (!cut) console.log(e.message);
  }
  check(cut, "an oversized message is refused");
  await client.close().catch(() => {});
}

main()
  .catch((e) => {
    failed++;
    console.log(`FAIL ${e.stack ?? e}`);
  })
  .finally(() => {
    console.log(failed ? `${failed} check(s) failed` : "all checks passed");
    process.exit(failed ? 1 : 0);
  });
