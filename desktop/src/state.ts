// What the frame reads once per screen and the screens share.
export interface Project {
  id: string;
  name: string;
  path?: string;
  state: string;
  address?: string;
  preview_url?: string;
  release?: string;
  kind?: string;
  kind_label?: string;
  empty?: boolean;
  taken_offline?: boolean;
  error?: { id: string; sentence: string };
  last_publish_error?: { id: string; sentence: string };
  job_id?: string;
  resources?: { cpus?: number; ram_mb?: number; disk_mb?: number; copies?: number };
  copies_now?: number;
  workers?: unknown[];
  database?: { postgres?: boolean; redis?: boolean };
  visibility?: string;
  priority?: string;
  usage?: { cpu_pct?: number; ram_mb?: number; requests_hour?: number };
  made_by?: string;
  domains?: { name: string; route_state?: string; state?: string; address?: string; error?: { id: string; sentence: string } }[];
  tailscale_off?: boolean;
  make_room?: { ends?: string; hours?: number };
  paused_by?: string;
  updates?: { git_push?: boolean; failed_commit?: string };
  git_token?: { host: string; added?: string };
  source?: { kind?: string; git_url?: string };
}

export interface Status {
  version: string;
  projects: number;
  host?: { name?: string };
  publishing?: { on: boolean; reason?: string };
  selftest?: { ok: boolean };
  tokens_revoked?: unknown;
}

// Where each kind of app goes: green when it serves, amber on its way,
// grey when paused, red when it needs a look.
export function stateClass(state: string): string {
  if (state === "live" || state === "online") return "ok";
  if (state === "offline" || state === "paused" || state === "added" || state === "preview") return "idle";
  if (state === "error" || state === "failed" || state === "crashed") return "bad";
  return "busy";
}

export function stateWord(p: Project): string {
  if (p.taken_offline) return "offline";
  return p.state;
}

export interface Frontdoor {
  provider: string;
  state: string;
  error?: { id: string; sentence: string };
}

// The computer's card: "Offline" when the apps list fails; "Problem" when
// publishing is off, when the status has no publishing record and the
// sandbox self-test failed, or when a front door is in error; else "Ready".
// why says what is wrong.
export function computerState(st: Status | null, listFailed: boolean, doors: Frontdoor[]): { word: "Ready" | "Offline" | "Problem"; why: string } {
  if (listFailed) return { word: "Offline", why: "" };
  if (st?.publishing && !st.publishing.on) return { word: "Problem", why: st.publishing.reason || "Publishing is off." };
  if (st && !st.publishing && st.selftest && !st.selftest.ok) return { word: "Problem", why: "The sandbox self-test failed." };
  const bad = doors.find((d) => d.state === "error" || d.error);
  if (bad) return { word: "Problem", why: bad.error?.sentence ?? `The ${bad.provider} front door has a problem.` };
  return { word: "Ready", why: "" };
}

// An app named in a link (#/p/<app>) by its id or by its name: the id wins,
// then names match in any case. Several apps of that name are all returned,
// for the owner to pick; none is an empty list.
export function findApp(projects: Project[], ref: string): Project[] {
  const byId = projects.filter((p) => p.id === ref);
  if (byId.length) return byId;
  const fold = (s: string) => s.toUpperCase().toLowerCase();
  const want = fold(ref);
  return projects.filter((p) => fold(p.name) === want);
}

export interface Address {
  label: string;
  url: string;
}

const webAddress = (s: string | undefined): s is string => !!s && /^https?:\/\//i.test(s);

// Where an app is served: its public address, the addresses of its own
// domains that are live beside it, and, on this computer only, its preview.
export function appAddresses(p: Project): Address[] {
  const out: Address[] = [];
  if (webAddress(p.address)) out.push({ label: p.state === "password" ? "Your app (with its password)" : "Live at", url: p.address });
  for (const d of p.domains ?? []) {
    const st = d.route_state ?? d.state;
    if (st === "live" && webAddress(d.address) && !out.some((a) => a.url === d.address)) out.push({ label: "Also at", url: d.address });
  }
  if (webAddress(p.preview_url)) out.push({ label: "On this computer", url: p.preview_url });
  return out;
}
