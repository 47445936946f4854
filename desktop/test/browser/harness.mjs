// What the browser walk needs around the page: a local user, a daemon of its
// own on a small tmpfs, Chromium, and a cleanup that runs however it ends.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { join, resolve } from "node:path";

export const SKIP = 77;
const cleanups = [];

export function onCleanup(fn) {
  cleanups.unshift(fn);
}

export async function cleanup() {
  while (cleanups.length) {
    const fn = cleanups.shift();
    try {
      await fn();
    } catch (e) {
      console.error(`cleanup: ${e.message}`);
    }
  }
}

// --name value pairs; paths are made absolute, since the programs run
// from the walk's own folders.
export function args(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) out[argv[i].replace(/^--/, "")] = resolve(argv[i + 1]);
  return out;
}

export function makeUser() {
  const name = "qvb" + randomBytes(4).toString("hex");
  execFileSync("/usr/sbin/useradd", ["--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name]);
  onCleanup(() => execFileSync("/usr/sbin/userdel", [name]));
  const uid = Number(execFileSync("id", ["-u", name], { encoding: "utf8" }));
  const gid = Number(execFileSync("id", ["-g", name], { encoding: "utf8" }));
  return { name, uid, gid };
}

// A folder of the test's own; the data root is a tmpfs so the daemon's
// free-space rule judges a disk of known size, not the machine's.
export function makeRoot() {
  const dir = mkdtempSync("/tmp/qvbrowser-");
  chmodSync(dir, 0o755);
  onCleanup(() => rmSync(dir, { recursive: true, force: true }));
  for (const d of ["data", "run"]) mkdirSync(join(dir, d));
  execFileSync("mount", ["-t", "tmpfs", "-o", "size=256m,mode=0755", "tmpfs", join(dir, "data")]);
  onCleanup(() => execFileSync("umount", ["-l", join(dir, "data")]));
  return dir;
}

// address: the online address that a front door would give the daemon.
export async function startDaemon(bin, dir, user, address) {
  const cfg = {
    data_root: join(dir, "data"),
    run_dir: join(dir, "run"),
    group_gid: user.gid,
    // The user is the one who installed it: its admin, who may make any token.
    api_user_uid: user.uid,
    keep_awake: false,
    site_file: join(dir, "site-state"),
    // No sandbox here, and publishing does not wait for its self-test.
    sandbox: { disabled: true, require_selftest: false },
  };
  writeFileSync(join(dir, "config.json"), JSON.stringify(cfg));
  const log = openSync(join(dir, "daemon.log"), "a");
  const p = spawn(bin, [...(address ? ["--address", address] : []), "--config", join(dir, "config.json")], {
    env: { PATH: "/usr/sbin:/usr/bin:/sbin:/bin", DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(dir, "no-bus")}` },
    stdio: ["ignore", log, log],
    detached: true,
  });
  let exited = false;
  p.on("exit", () => (exited = true));
  onCleanup(async () => {
    if (exited) return;
    p.kill("SIGTERM");
    for (let i = 0; i < 100 && !exited; i++) await sleep(100);
    if (!exited) p.kill("SIGKILL");
  });
  const portFile = join(dir, "run", "dashboard.port");
  for (let i = 0; i < 600; i++) {
    if (existsSync(portFile)) {
      const port = Number(readFileSync(portFile, "utf8").trim());
      if (port > 0) {
        const onlinePortFile = join(dir, "run", "online.port");
        // 0 while the online address is closed.
        const onlinePort = () => (existsSync(onlinePortFile) ? Number(readFileSync(onlinePortFile, "utf8").trim()) : 0);
        return { port, origin: `http://127.0.0.1:${port}`, sock: join(dir, "run", "daemon.sock"), log: join(dir, "daemon.log"), onlinePort };
      }
    }
    if (exited) break;
    await sleep(100);
  }
  throw new Error(`the daemon wrote no dashboard port:\n${readFileSync(join(dir, "daemon.log"), "utf8")}`);
}

// `quorvane open --print --json` as the user: the address with its ticket.
export function openTicket(client, d, user, dir) {
  const out = execFileSync(client, ["open", "--print", "--json"], {
    uid: user.uid,
    gid: user.gid,
    cwd: dir,
    env: { PATH: "/usr/bin:/bin", HOME: "/nonexistent", QV_SOCKET: d.sock },
    encoding: "utf8",
    timeout: 30_000,
  });
  return JSON.parse(out.trim().split("\n")[0]).paste_url;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The daemon's API with the page's own session, for checking what a click did.
export function apiWith(origin, session) {
  return async (method, path, body) => {
    const r = await fetch(origin + "/v1" + path, {
      method,
      headers: {
        Authorization: `Bearer ${session}`,
        Origin: origin,
        ...(body === undefined ? {} : { "Content-Type": "application/json" }),
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      json = null;
    }
    return { status: r.status, json, text };
  };
}
