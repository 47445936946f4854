// Drives the agent server with the official MCP client: initialize with
// version negotiation, the tool list with every schema, ping, refused
// arguments, the owner's approval or refusal of an ask-first tool, every
// tool's answer on a daemon that holds a published app, and an oversized
// message. The test that runs it starts the daemon; this file only talks
// to it.
//
//   node client.mjs '<json>'   with {"stdio": {command, args, env}} or
//   {"http": {url, token}}, "caller": "local" | "master" | "deploy",
//   "folder": an app folder the caller may publish, and for approvals
//   "approve": {command, args, env} (the client program run as the user
//   who asked: only they answer an ask at the computer).
//   The machine-wide tools are checked when "data_root" (the daemon's) is
//   given, with "app" (an app the daemon holds), "apps_fit", "alerts" (the
//   kind and title of each alert expected) and "doors" (the front doors'
//   states expected).
//   "walk" names the app tools walked on "app": "site" (backups, undo and
//   restore of the published folder), "data" (database on and sql),
//   "backup" and "restore" (of its table notes, which the test fills and
//   changes between the walks).
import { execFileSync } from "node:child_process";
import { readFileSync, statfsSync } from "node:fs";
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
    console.log(`FAIL ${what}${got === undefined ? "" : ": " + JSON.stringify(got).slice(0, 1500)}`);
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

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const wrapped = (v, text) => v?.untrusted === true && (text === undefined ? typeof v.text === "string" : v.text === text);

// The owner's answer to an ask, given at the computer as the user who asked.
function answerAsk(word, id) {
  execFileSync(cfg.approve.command, [...cfg.approve.args, word, id], { env: cfg.approve.env, timeout: 30_000 });
}

// A job followed through status until it ended; its shaped record.
async function jobEnd(client, id) {
  let st;
  for (let i = 0; i < 900; i++) {
    st = await call(client, "status", { job_id: id });
    const state = st.v.job?.state;
    if (st.err || (state !== "queued" && state !== "running")) break;
    await sleep(200);
  }
  return st.v.job ?? st.v;
}

// The live release of the app, as status shows it.
async function liveRelease(client, project) {
  const st = await call(client, "status", { project });
  return st.v.release?.id;
}

// Until the live release is no longer before; the new one.
async function releaseAfter(client, project, before) {
  let now;
  for (let i = 0; i < 300; i++) {
    now = await liveRelease(client, project);
    if (now && now !== before) break;
    await sleep(200);
  }
  return now;
}

// The app cfg.app as status finds it: its id.
async function appID(client) {
  const st = await call(client, "status", { project: cfg.app });
  check(!st.err && st.v.project?.name === cfg.app, `status: ${cfg.app} is here`, st.v);
  return st.v.project?.id ?? "";
}

// The machine-wide tools, each with what this daemon holds now.
async function machineWide(client, info) {
  const id = await appID(client);
  const byTest = (it, tool) => it.tool === tool && it.method === "POST" && wrapped(it.agent?.name, "sdk-test");
  let r = await call(client, "activity", {});
  const items = r.v.activity ?? [];
  check(!r.err && r.v.count === items.length &&
    items.some((it) => byTest(it, "publish") && it.route === `/v1/projects/${id}/publish` && it.project === id),
    "activity: lists this test's publish", r.v);
  if (cfg.caller === "master")
    check(items.some((it) => byTest(it, "tokens") && it.route === "/v1/tokens" && it.token === "boss"),
      "activity: lists this token's own calls", r.v);

  // The room left is this machine's own: its available memory and the
  // free disk under the daemon's data root (a disk of the test's own),
  // said again in the line.
  r = await call(client, "capacity", {});
  const available = Number(/MemAvailable:\s+(\d+)/.exec(readFileSync("/proc/meminfo", "utf8"))[1]) / 1024;
  const fs = statfsSync(cfg.data_root);
  const free = (fs.bavail * fs.bsize) / 2 ** 20;
  const gb = (mb) => (mb / 1024).toFixed(1);
  check(!r.err && Math.abs(r.v.memory_free_mb - available) < available * 0.2 &&
    Math.abs(r.v.disk_free_mb - free) <= 16 && r.v.apps_fit === cfg.apps_fit &&
    r.v.free_addresses === -1 &&
    r.v.line?.includes(`(${gb(r.v.memory_free_mb)} GB memory, ${gb(r.v.disk_free_mb)} GB disk free on this computer)`),
    "capacity: this machine's memory and disk", r.v);
  if (cfg.apps_fit === 0)
    check(r.v.line?.startsWith("Room for no more apps: the memory set aside for apps is all reserved"),
      "capacity: no room while the sandbox is off", r.v.line);

  r = await call(client, "health", {});
  const entry = (r.v.apps ?? []).find((a) => a.id === id);
  check(!r.err && "now" in r.v && "peaks_24h" in r.v && Number.isInteger(r.v.apps_fit) && typeof r.v.line === "string" &&
    typeof r.v.allocated_line === "string" && entry?.name === cfg.app && typeof entry.website === "boolean" && "size" in entry,
    `health: the machine and ${cfg.app}`, r.v);
  r = await call(client, "health", { project: cfg.app });
  check(!r.err && r.v.project === id && r.v.app?.id === id && r.v.app.name === cfg.app, `health: ${cfg.app} alone`, r.v);

  r = await call(client, "alerts", { all: true });
  if (cfg.caller === "deploy") {
    // A Server token reads no alerts: only the computer itself and full
    // control do.
    check(r.err && r.v.error?.sentence === "This can only be done on the computer itself." && !r.v.error.id,
      "alerts: refused to a Server token", r.v);
  } else {
    // E-mail is not set up, so none was e-mailed.
    const seen = (r.v.alerts ?? []).map((a) => ({ kind: a.kind, title: wrapped(a.title) ? a.title.text : a.title }));
    check(!r.err && r.v.count === r.v.alerts.length && JSON.stringify(seen) === JSON.stringify(cfg.alerts) &&
      r.v.alerts.every((a) => wrapped(a.body) && a.emailed === false && typeof a.first_seen === "string"),
      `alerts: ${JSON.stringify(cfg.alerts)}`, r.v);
  }

  r = await call(client, "machines", {});
  check(!r.err && Array.isArray(r.v.machines) && r.v.machines.length === 0 && r.v.this?.version === info.version &&
    typeof r.v.this.name === "string" && r.v.this.name !== "" && r.v.this.memory_free_mb > 0 &&
    r.v.this.apps.some((a) => a.id === id && wrapped(a.name, cfg.app)), "machines: this computer with its apps, nothing paired",
    r.v);
  if (cfg.caller !== "master") return;
  // No update was ever run: no state, from the running version.
  r = await call(client, "update", {});
  check(!r.err && r.v.version === info.version && r.v.state === "" && r.v.from === info.version && !("to" in r.v) &&
    !("error" in r.v), "update: this version, never updated", r.v);
  r = await call(client, "email", {});
  check(!r.err && r.v.on === false && r.v.key_set === false && r.v.next?.startsWith("Email isn't set up."),
    "email: not set up", r.v);
  r = await call(client, "watch", {});
  check(!r.err && r.v.on === false && r.v.next?.startsWith("Watching from outside is off."), "watch: off", r.v);
  r = await call(client, "frontdoor", {});
  check(!r.err && JSON.stringify(r.v.frontdoors) === JSON.stringify(cfg.doors), "frontdoor: each door's state", r.v);
}

// Backups, a restore and an undo on the published site cfg.app.
async function siteWalk(client) {
  const project = cfg.app;
  const id = await appID(client);
  let r = await call(client, "backups", { project });
  check(!r.err && r.v.project === id && Array.isArray(r.v.backups) && r.v.backups.length === 0 &&
    r.v.protection?.last_check === "not checked yet" && r.v.protection.line?.startsWith("Protected against: "),
    "backups: none yet", r.v);
  const first = await liveRelease(client, project);
  check(typeof first === "string" && first !== "", "status: the site's live release", first);

  r = await call(client, "backup", { project });
  check(!r.err && /^j_/.test(r.v.job_id ?? "") && r.v.next?.startsWith("Poll status with job_id"), "backup: a job", r.v);
  let job = await jobEnd(client, r.v.job_id);
  check(job.state === "done", "backup: done", job);
  r = await call(client, "backups", { project });
  const made = r.v.backups?.[0];
  check(!r.err && r.v.backups.length === 1 && made.reason === "now" && typeof made.id === "string" && made.size > 0 &&
    Math.floor(Date.parse(r.v.protection.last_backup?.time) / 1000) === Date.parse(made.time) / 1000,
    "backups: lists the backup just made", r.v);

  // A second release; the owner's OK; undo puts the first back.
  let ask;
  const publish = async (what) => {
    const before = await liveRelease(client, project);
    const p = await call(client, "publish", { path: cfg.folder, name: project });
    check(!p.err && p.v.project === id, `publish: ${what}`, p.v);
    ask = p.v.approval_required?.id;
    return releaseAfter(client, project, before);
  };
  const second = await publish("a second release");
  check(second !== first, "publish: the second release is live", second);
  // The agent's new app stays offline until the owner's OK, given at the
  // computer; then it is online, at its local preview while no front door
  // is set up.
  check(/^ask_[0-9a-f]{20}$/.test(ask ?? ""), "publish: making the new app public waits for the owner", ask);
  r = await call(client, "status", { project });
  check(r.v.project?.state === "offline", "status: offline until the owner's OK", r.v);
  if (ask) answerAsk("approve", ask);
  for (let i = 0; i < 50; i++) {
    r = await call(client, "approval", { id: ask });
    if (r.v.state !== "pending") break;
    await sleep(100);
  }
  check(r.v.state === "approved", "approval: the owner made it public", r.v);
  r = await call(client, "status", { project });
  check(r.v.project?.state === "preview" && r.v.release?.id === second, "status: online, at its preview", r.v);
  r = await call(client, "undo", { project });
  check(!r.err && r.v.project?.id === id, "undo: answers the app", r.v);
  check((await liveRelease(client, project)) === first, "undo: the first release is live again", first);

  // A third release, and restoring the backup puts its release back.
  const third = await publish("a third release");
  check(third !== first && third !== second, "publish: the third release is live", third);
  r = await call(client, "restore", { project, backup: made?.id });
  check(!r.err && /^j_/.test(r.v.job_id ?? ""), "restore: a job", r.v);
  job = await jobEnd(client, r.v.job_id);
  check(job.state === "done", "restore: done", job);
  check((await liveRelease(client, project)) === first, "restore: the backup's release is live again", first);
  r = await call(client, "backups", { project });
  check(!r.err && r.v.backups.length === 2 && r.v.backups[0].reason === "before-restore",
    "backups: the restore backed the app up first", r.v);
}

// The database tools on the live web app cfg.app.
async function dataWalk(client) {
  const project = cfg.app;
  const id = await appID(client);
  const text = (t) => ({ untrusted: true, text: t });
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  let r = await call(client, "backend", { project });
  check(!r.err && r.v.project?.id === id && same(r.v.backend, { on: false, supabase: false }), "backend: off", r.v);
  r = await call(client, "sql", { project, query: "SELECT 1" });
  check(r.err && r.v.error?.id === "QV-DATABASE-011", "sql: no database yet", r.v);
  r = await call(client, "database", { project, kind: "postgres", on: true });
  check(!r.err && r.v.project?.id === id && r.v.database?.postgres === true && r.v.database.redis === false,
    "database: Postgres on", r.v);
  r = await call(client, "sql", { project, query: "SELECT current_database() AS db, 40 + 2 AS answer, NULL AS none" });
  check(!r.err && r.v.project === id && same(r.v.columns, [text("db"), text("answer"), text("none")]) &&
    same(r.v.rows, [[text("app"), text("42"), null]]) && r.v.truncated === false, "sql: the app's own Postgres answers", r.v);
  r = await call(client, "sql", { project, query: "CREATE TABLE written (a int)" });
  check(r.err && r.v.error?.id === "QV-DATABASE-012", "sql: nothing can be written", r.v);
  r = await call(client, "database", { project, kind: "redis", on: false });
  check(!r.err && r.v.database?.postgres === true && r.v.database.redis === false, "database: Redis stays off", r.v);
}

// The rows of the app's table notes, as sql reads them.
async function notes(client) {
  const r = await call(client, "sql", { project: cfg.app, query: "SELECT body FROM notes ORDER BY body" });
  return r.err ? r.v : (r.v.rows ?? []).map((row) => row.map((c) => c?.text ?? c));
}

// A backup of the app whose table notes the test filled.
async function backupWalk(client) {
  const project = cfg.app;
  check(JSON.stringify(await notes(client)) === '[["kept"]]', "sql: the row the app wrote", await notes(client));
  let r = await call(client, "backup", { project });
  check(!r.err && /^j_/.test(r.v.job_id ?? ""), "backup: a job", r.v);
  const job = await jobEnd(client, r.v.job_id);
  check(job.state === "done", "backup: done, with the database", job);
  r = await call(client, "backups", { project });
  check(!r.err && r.v.backups?.length === 1 && r.v.backups[0].reason === "now" && r.v.protection?.level === "backed_up",
    "backups: lists it", r.v);
}

// The newest backup restored over the row the test changed since.
async function restoreWalk(client) {
  const project = cfg.app;
  check(JSON.stringify(await notes(client)) === '[["changed"]]', "sql: the row changed after the backup", await notes(client));
  const r = await call(client, "restore", { project });
  check(!r.err && /^j_/.test(r.v.job_id ?? ""), "restore: a job", r.v);
  const job = await jobEnd(client, r.v.job_id);
  check(job.state === "done", "restore: done", job);
  check(JSON.stringify(await notes(client)) === '[["kept"]]', "sql: the backup's row is back", await notes(client));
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
  // Database, Backend, SQL and undo; keys; app management; backups; shield and alerts.
  for (const [name, args] of [["sql", { project: "nothing-here", query: "select 1" }], ["keys", { project: "nothing-here" }],
    ["jobs", { project: "nothing-here" }], ["backups", { project: "nothing-here" }], ["blocked", { project: "nothing-here" }]]) {
    r = await call(client, name, args);
    check(r.err && r.v.error.sentence.startsWith("no project"), `${name}: no such project`, r.v);
  }
  r = await call(client, "approval", { id: "ask_123" });
  check(r.err && r.v.error.sentence.startsWith("approval takes {id}"), "approval: a malformed id", r.v);
  if (cfg.caller === "master") {
    r = await call(client, "tokens", { action: "list" });
    check(!r.err && Array.isArray(r.v.tokens) && r.v.tokens.every((t) => !("token" in t)), "tokens: listed without values", r.v);
    r = await call(client, "tokens", { action: "create", name: "made-by-agent", kind: "machine", scope: "read", expires: "1d" });
    check(!r.err && /^qvt_/.test(r.v.token) && r.v.level === "Server", "tokens: a new token is shown once", r.v);
    r = await call(client, "tokens", { action: "list" });
    check(!JSON.stringify(r.v).includes("qvt_"), "tokens: the list never shows a value", r.v);
    r = await call(client, "tokens", { action: "revoke", name: "made-by-agent" });
    check(!r.err && r.v.revoked === true, "tokens: revoked", r.v);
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

  // What the machine tells of itself, with the daemon's app cfg.app in it
  // (the local caller's run made it; the token callers find it there).
  if (cfg.data_root) await machineWide(client, info);
  if (cfg.walk === "site") await siteWalk(client);
  if (cfg.walk === "data") await dataWalk(client);
  if (cfg.walk === "backup") await backupWalk(client);
  if (cfg.walk === "restore") await restoreWalk(client);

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
