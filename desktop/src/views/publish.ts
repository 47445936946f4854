// Getting files to the daemon and an app online: the upload, the choice
// when the name is taken, the risk notice, and the job's progress.
import { api, ApiError } from "../api";
import { followEvents, followJob, jobEnded, type DaemonEvent, type Job } from "../events";
import { archive, prepare, type Entry } from "../tar";
import { appPath } from "../router";
import type { Frontdoor, Project } from "../state";
import { button, errorLine, h, isAbort, logText } from "../ui";
import type { Ctx } from "./frame";

interface Upload {
  upload_id: string;
  kind: string;
  name: string;
  exists: { project: string; name: string; address: string } | null;
}

// Files from an <input type=file> (with or without webkitdirectory).
export function entriesFromFiles(files: FileList | File[]): Entry[] {
  return Array.from(files).map((f) => ({ path: f.webkitRelativePath || f.name, dir: false, data: f }));
}

// Files and folders dropped on the page, read through the entry API.
export async function entriesFromDrop(items: DataTransferItemList): Promise<Entry[]> {
  const out: Entry[] = [];
  const walk = async (e: FileSystemEntry, path: string): Promise<void> => {
    if (e.isFile) {
      const file = await new Promise<File>((res, rej) => (e as FileSystemFileEntry).file(res, rej));
      out.push({ path, dir: false, data: file });
    } else if (e.isDirectory) {
      out.push({ path, dir: true });
      const reader = (e as FileSystemDirectoryEntry).createReader();
      for (;;) {
        const batch = await new Promise<FileSystemEntry[]>((res, rej) => reader.readEntries(res, rej));
        if (batch.length === 0) break;
        for (const c of batch) {
          if (c.name === ".git" || c.name === "node_modules") continue;
          await walk(c, `${path}/${c.name}`);
        }
      }
    }
  };
  const roots = Array.from(items)
    .map((i) => i.webkitGetAsEntry())
    .filter((e): e is FileSystemEntry => e !== null);
  for (const r of roots) await walk(r, r.name);
  return out;
}

// The place on a screen where the publish flow talks to the user.
export class Flow {
  constructor(
    readonly box: HTMLElement,
    readonly ctx: Ctx,
    readonly on = api,
  ) {}

  say(...nodes: (Node | string)[]): void {
    this.box.replaceChildren(...nodes);
  }

  async fromEntries(entries: Entry[], into?: string): Promise<void> {
    let tar: Blob;
    try {
      tar = archive(prepare(entries));
    } catch (e) {
      this.say(errorLine(e));
      return;
    }
    const pct = h("span", {}, "0%");
    const bar = h("progress", { max: "100", value: "0", "aria-label": "Upload" });
    this.say(h("p", { role: "status" }, "Uploading… ", pct), bar);
    let up: Upload;
    try {
      up = await this.on.upload<Upload>(
        tar,
        (share) => {
          const n = Math.floor(share * 100);
          pct.textContent = `${n}%`;
          bar.value = n;
        },
        this.ctx.signal,
      );
    } catch (e) {
      if (!isAbort(e)) this.say(errorLine(e));
      return;
    }
    if (into) return this.add({ upload_id: up.upload_id, on_exists: "update", into });
    if (up.exists) return this.choose(up.upload_id, up.exists.name, up.exists.address);
    return this.add({ upload_id: up.upload_id });
  }

  // An app of that name exists: the same address, or a new app.
  choose(upload: string, name: string, address: string): void {
    this.say(
      h(
        "div",
        { class: "choice", role: "group", "aria-label": "An app with this name exists" },
        h("p", {}, `You already have an app called ${name}${address ? ` at ${address}` : ""}.`),
        button("Update", () => void this.add({ upload_id: upload, on_exists: "update" }), "primary"),
        " ",
        button("Publish as new", () => void this.add({ upload_id: upload, on_exists: "new" })),
      ),
    );
    (this.box.querySelector("button") as HTMLButtonElement | null)?.focus();
  }

  async add(body: Record<string, unknown>): Promise<void> {
    this.say(h("p", { role: "status" }, "Adding the app…"));
    let p: Project;
    try {
      p = await this.on.call<Project>("POST", "/projects", body, this.ctx.signal);
    } catch (e) {
      if (isAbort(e)) return;
      const ex = e instanceof ApiError ? (e.exists as Upload["exists"] | undefined) : undefined;
      if (ex && typeof body.upload_id === "string" && !body.on_exists)
        return this.choose(body.upload_id, ex.name, ex.address);
      this.say(errorLine(e));
      return;
    }
    await this.publish(p.id);
  }

  async publish(id: string): Promise<void> {
    this.say(h("p", { role: "status" }, "Starting the publish…"));
    try {
      const v = await this.on.call<{ job_id?: string } & Project>("POST", `/projects/${encodeURIComponent(id)}/publish`, undefined, this.ctx.signal);
      const target = appPath(id, v && v.job_id ? "publish" : "overview");
      if (location.hash === target) this.ctx.refresh();
      else location.assign(target);
    } catch (e) {
      if (isAbort(e)) return;
      if (e instanceof ApiError && e.noticeRequired) return this.notice(id, e.noticeRequired as Notice);
      this.say(errorLine(e));
    }
  }

  // The risk notice, read and accepted on the page before going public.
  notice(id: string, n: Notice): void {
    const accept = button(
      "I understand, publish",
      async () => {
        try {
          await this.on.call("POST", "/notice", { version: n.version, via: "desktop" }, this.ctx.signal);
        } catch (e) {
          if (!isAbort(e)) this.box.append(errorLine(e));
          return;
        }
        await this.publish(id);
      },
      "primary",
    );
    this.say(
      h(
        "section",
        { class: "notice", "aria-labelledby": "notice-h" },
        h("h2", { id: "notice-h" }, "Before your app goes public"),
        h("p", {}, n.text),
        n.preview_url ? h("p", {}, "Until then it runs on this computer only: ", h("a", { href: n.preview_url, target: "_blank", rel: "noopener" }, n.preview_url)) : null,
        accept,
      ),
    );
    accept.focus();
  }
}

interface Notice {
  version: number;
  text: string;
  preview_url?: string;
}

// The job's steps as the daemon names them, in the words the client uses.
const stepNames: Record<string, string> = {
  "getting-files": "Getting your files",
  installing: "Installing",
  building: "Building",
  starting: "Starting",
  checking: "Checking",
  "going-online": "Going online",
  live: "Live",
  offline: "Offline",
};

function duration(s: { started_at: string; ended_at?: string }): string {
  const a = Date.parse(s.started_at);
  const b = s.ended_at ? Date.parse(s.ended_at) : Date.now();
  if (Number.isNaN(a) || Number.isNaN(b)) return "";
  return `${Math.max(0, Math.round((b - a) / 100) / 10)} s`;
}

// The first time an app goes online through Tailscale, this computer signs
// in to Tailscale once, in the owner's browser, and the publish waits for
// it. What the progress shows of that: the step the door waits on and where
// to do it, then that it is done, or the door's error.
export interface DoorSignIn {
  step: string;
  url: string;
  done: boolean;
  error?: { id: string; sentence: string };
}

type DoorWithAction = Frontdoor & { action?: { step?: unknown; url?: unknown } };

// Only an https address becomes a link on the page.
function httpsAddress(u: unknown): string {
  if (typeof u !== "string") return "";
  try {
    return new URL(u).protocol === "https:" ? u : "";
  } catch {
    return "";
  }
}

const waiting = (step: unknown, url: string): DoorSignIn => ({ step: typeof step === "string" ? step : "", url, done: false });

// The sign-in after one event of the stream. A ready door or its error
// matter only once a step was shown: the job's own error says the rest.
export function signInAfter(now: DoorSignIn | null, e: DaemonEvent): DoorSignIn | null {
  if (e.provider !== "tailscale") return now;
  if (e.type === "frontdoor_action") {
    const url = httpsAddress(e.url);
    return url ? waiting(e.step, url) : now;
  }
  if (!now) return now;
  if (e.type === "frontdoor_ready") return { step: now.step, url: now.url, done: true };
  if (e.type === "frontdoor_error") {
    const err = e.error as { id?: unknown; sentence?: unknown } | undefined;
    if (typeof err?.sentence !== "string") return now;
    return { step: now.step, url: now.url, done: false, error: { id: typeof err.id === "string" ? err.id : "", sentence: err.sentence } };
  }
  return now;
}

// The sign-in the list of front doors shows: a step waiting for the owner
// (also one asked for before this screen opened), or the door ready since.
export function signInFromDoors(now: DoorSignIn | null, doors: DoorWithAction[]): DoorSignIn | null {
  const d = doors.find((x) => x.provider === "tailscale");
  if (!d) return now;
  const url = httpsAddress(d.action?.url);
  if (url) return url === now?.url && !now.done && !now.error ? now : waiting(d.action?.step, url);
  if (now && !now.done && !now.error && d.state === "ready") return { step: now.step, url: now.url, done: true };
  return now;
}

// The link's words for the door's step, as the command line words them.
export function signInWords(step: string): string {
  if (step === "signing-in") return "Sign in to Tailscale";
  if (step === "enabling-https") return "Allow secure addresses";
  if (step === "enabling-funnel") return "Allow public sharing";
  return "Continue in your browser";
}

function signInBox(s: DoorSignIn | null): Node[] {
  if (!s) return [];
  const head = h("h3", {}, "Tailscale");
  if (s.error) return [head, errorLine(new ApiError(422, s.error))];
  if (s.done) return [head, h("p", {}, "This computer is signed in to Tailscale; the publish goes on.")];
  return [
    head,
    h("p", {}, "The first time an app goes online through Tailscale, this computer signs in to it once, in your browser."),
    h("p", {}, h("a", { href: s.url, target: "_blank", rel: "noopener noreferrer", class: "btn primary" }, signInWords(s.step))),
    h("p", { class: "why" }, "The publish waits here and goes on by itself once you are done."),
  ];
}

// #/p/<app>/publish: the job's steps, its build log, the safety summary, the
// first-time Tailscale sign-in and cancel.
export async function publishProgress(ctx: Ctx, p: Project): Promise<Node> {
  const box = h("section", { class: "progress", "aria-labelledby": "pp-h" }, h("h2", { id: "pp-h" }, "Publishing"));
  const steps = h("ol", { class: "steps" });
  const state = h("p", { role: "status", "aria-live": "polite" });
  const log = h("pre", { class: "log", tabindex: "0", "aria-label": "Build log" });
  const safety = h("div", { class: "safety" });
  const signin = h("div", { class: "door-signin", role: "status", "aria-live": "polite" });
  const cancel = button("Cancel", async () => {
    if (!p.job_id) return;
    try {
      await api.call("POST", `/jobs/${encodeURIComponent(p.job_id)}/cancel`, undefined, ctx.signal);
    } catch (e) {
      if (!isAbort(e)) box.append(errorLine(e));
    }
  });
  box.append(state, steps, signin, safety, cancel, h("h3", {}, "Build log"), log);
  if (!p.job_id) {
    state.textContent = p.last_publish_error ? "The last publish failed." : "No publish is running for this app.";
    cancel.remove();
    if (p.last_publish_error) box.append(errorLine(new ApiError(422, p.last_publish_error)));
    return box;
  }
  // The door's events while the job runs, and its list while the job goes
  // online: a step asked for before this screen opened is shown too.
  let door: DoorSignIn | null = null;
  const showDoor = (next: DoorSignIn | null) => {
    if (next === door) return;
    door = next;
    signin.replaceChildren(...signInBox(door));
  };
  const doorEvents = new AbortController();
  ctx.signal.addEventListener("abort", () => doorEvents.abort());
  void followEvents(doorEvents.signal, (e) => showDoor(signInAfter(door, e)));
  let reading = false;
  const readDoors = async () => {
    if (reading) return;
    reading = true;
    try {
      const l = await api.get<{ frontdoors?: DoorWithAction[] }>("/frontdoor", ctx.signal);
      showDoor(signInFromDoors(door, l.frontdoors ?? []));
    } catch {
      // the events still bring the sign-in
    } finally {
      reading = false;
    }
  };
  void readDoors();
  const show = (j: Job) => {
    if (!jobEnded(j.state) && j.step === "going-online") void readDoors();
    state.textContent =
      j.state === "done" ? "Published." : j.state === "failed" ? "The publish failed." : j.state === "cancelled" ? "Cancelled." : `${stepNames[j.step] ?? j.step}…`;
    steps.replaceChildren(
      ...j.steps.map((s) =>
        h("li", { class: s.ended_at ? "done" : "now" }, stepNames[s.step] ?? s.step, " ", h("small", {}, duration(s)), s.detail ? h("div", { class: "why" }, s.detail) : null),
      ),
    );
    if (j.safety) {
      safety.replaceChildren(
        h("p", {}, `${j.safety.public_count} files go public; ${j.safety.skipped_count} stay private.`),
        j.safety.examples?.length ? h("p", { class: "why" }, "For example: ", j.safety.examples.join(", ")) : "",
      );
    }
    if (jobEnded(j.state)) {
      doorEvents.abort();
      cancel.remove();
      if (j.error) box.insertBefore(errorLine(new ApiError(422, j.error)), steps);
      if (j.state === "done") box.append(h("p", {}, h("a", { href: appPath(p.id) }, "Go to the app")));
    }
  };
  const jobId = p.job_id;
  // The build log every 2 seconds while the job runs.
  const readLog = async () => {
    while (!ctx.signal.aborted) {
      try {
        const l = await api.get<{ lines?: unknown[] }>(`/projects/${encodeURIComponent(p.id)}/logs?tail=200&stream=build&job=${encodeURIComponent(jobId)}`, ctx.signal);
        log.textContent = logText(l.lines);
      } catch {
        // the log is a help, not the progress itself
      }
      if (ended) return;
      await new Promise((r) => setTimeout(r, 2000));
    }
  };
  let ended = false;
  void readLog();
  void followJob(jobId, ctx.signal, show)
    .then(() => {
      ended = true;
    })
    .catch((e) => {
      ended = true;
      if (!isAbort(e)) box.append(errorLine(e));
    });
  return box;
}
