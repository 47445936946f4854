// One row of "What AI tools did": the same words the command line prints for
// the feed, so an owner reads one story in the terminal and on the page.

export interface ActivityItem {
  time?: string;
  token?: string;
  agent?: { name?: string; self_declared?: boolean };
  tool?: string;
  action?: string;
  asked?: string;
  method?: string;
  route?: string;
  project?: string;
  name?: string;
  key?: string;
  result?: string;
  line?: string;
  undo?: { label?: string; method?: string; path?: string; body?: unknown };
}

// An agent's ask as GET /approvals lists it, enough to tell one still waiting.
export interface WaitingAsk {
  kind?: string;
  state?: string;
  project?: string;
  action?: string;
}

export interface ActivityRow {
  what: string;
  token: string;
  agent: string;
  state: string;
}

// Names come from agents and apps: control characters (tab aside) are dropped.
export function printable(s: unknown): string {
  return typeof s === "string" ? s.replace(/[\u0000-\u0008\u000a-\u001f\u007f-\u009f]/g, "") : "";
}

const verbs: Record<string, (app: string, key: string) => string> = {
  publish: (a) => `Published ${a}`,
  delete: (a) => `Deleted ${a}`,
  offline: (a) => `Took ${a} offline`,
  online: (a) => `Put ${a} online`,
  undo: (a) => `Undid the last publish of ${a}`,
  key_set: (a, k) => `Set the key ${k} on ${a}`,
  key_remove: (a, k) => `Removed the key ${k} from ${a}`,
  database: (a) => `Changed the database of ${a}`,
  backup: (a) => `Backed up ${a}`,
  restore: (a) => `Restored ${a} from a backup`,
  db_connect: (a) => `Connected to the database of ${a}`,
};

const askWords: Record<string, string> = {
  pending: "waiting for you",
  approved: "you said yes",
  refused: "you said no",
  expired: "ended unanswered",
};

// "/v1/projects/<one segment>" and then exactly tail ("" stands for any one
// non-empty segment).
function projectRoute(route: string, ...tail: string[]): boolean {
  const s = route.split("/");
  if (s.length !== 4 + tail.length || s[0] !== "" || s[1] !== "v1" || s[2] !== "projects" || s[3] === "") return false;
  return tail.every((t, i) => (t === "" ? s[4 + i] !== "" : s[4 + i] === t));
}

export function activityVerb(x: ActivityItem): string {
  if (x.tool) return x.tool in verbs ? x.tool : "";
  const method = x.method ?? "";
  const route = x.route ?? "";
  if (projectRoute(route, "keys", "")) return method === "DELETE" ? "key_remove" : "key_set";
  if (method === "DELETE" && projectRoute(route)) return "delete";
  if (method === "POST" && route === "/v1/projects") return "publish";
  if (method === "GET" && projectRoute(route, "db", "connect")) return "db_connect";
  for (const end of ["publish", "offline", "online", "undo", "database", "backups", "restore"]) {
    if (projectRoute(route, end)) return end === "backups" ? "backup" : end;
  }
  return "";
}

// What was done, and to which app.
export function activityWhat(x: ActivityItem): string {
  const app = printable(x.name) || printable(x.project);
  if (x.line) return `${printable(x.line)} · ${app}`;
  if (x.action) {
    const asked = x.asked ?? "";
    if (asked === "delete") return `Asked to delete ${app}`;
    if (asked === "make_public" || asked === "") return `Asked to make ${app} public`;
    if (asked === "domain") return `Asked to put ${app} on a new domain name`;
    return `Asked for your OK on ${app}`;
  }
  const verb = activityVerb(x);
  // A call that only filed an ask did nothing yet.
  if (x.result === "asked") return verb === "delete" ? `Asked to delete ${app}` : `Asked for your OK on ${app}`;
  if (verb) return verbs[verb](app, printable(x.key));
  const call = printable(x.tool || `${x.method ?? ""} ${x.route ?? ""}`.trim());
  return app ? `${call} · ${app}` : call;
}

// The row's parts: what was done to which app, the token used, the agent by
// its own word, and how it stands.
export function activityRow(x: ActivityItem, waiting: WaitingAsk[] = []): ActivityRow {
  const agent = printable(x.agent?.name);
  let state = "";
  if (x.action === "requested") {
    const asked = x.asked || "make_public";
    const open = waiting.some((w) => w.state === "pending" && w.project === x.project && w.action === asked);
    state = open ? "waiting for you" : "asked for your OK";
  } else if (x.action) {
    state = askWords[x.action] ?? "";
  } else if (x.result === "asked") {
    state = "asked for your OK";
  } else if (x.result !== "ok") {
    state = "failed";
  }
  return { what: activityWhat(x), token: printable(x.token), agent: agent ? `${agent} (says it is)` : "", state };
}
