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
  domains?: { name: string; state: string }[];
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
