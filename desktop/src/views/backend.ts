// An app's Backend: the switch, its keys, sign-in with its two outside
// providers, file storage, live updates, functions, the Studio and taking
// over a hosted project. Everything shown is what the daemon answers; a
// refusal is shown in the daemon's own words beside the control that got it.
import { api, ApiError } from "../api";
import { COMMAND } from "../session";
import type { Project } from "../state";
import { button, errorLine, field, h, isAbort } from "../ui";
import type { Ctx } from "./frame";

const enc = encodeURIComponent;

export type Provider = "google" | "github";
const providerName: Record<Provider, string> = { google: "Google", github: "GitHub" };

interface AuthView {
  running?: boolean;
  mail_ready?: boolean;
  mail_from?: string;
  mail_why?: string;
  confirm_email?: boolean;
  google?: boolean;
  github?: boolean;
  redirects?: string[];
  addresses?: string[];
  callback_url?: string;
  firewall?: string;
}

interface PartView {
  on?: boolean;
  running?: boolean;
  turned_off?: boolean;
  files_bytes?: number;
  reserve_mb?: number;
  functions?: string[];
}

interface BackendView {
  on?: boolean;
  supabase?: boolean;
  auth?: AuthView;
  storage?: PartView;
  realtime?: PartView;
  functions?: PartView;
  studio?: { running?: boolean; idle_minutes?: number };
}

interface Keys {
  url?: string;
  publishable_key?: string;
  secret_key?: string;
  s3?: { endpoint?: string; region?: string; access_key_id?: string; secret_access_key?: string };
  republish?: string;
}

interface ImportState {
  state?: string;
  result?: { users?: number; tables?: number; buckets?: number; files?: number; confirm_email?: boolean; paste_again?: string[]; not_here?: string[] };
  error?: unknown;
}

// What a part of the Backend is doing, as one word.
type PartState = "off" | "starting" | "on" | "failing";
const stateWords: Record<PartState, string> = { off: "Off", starting: "Starting", on: "On", failing: "Failing" };
const stateClasses: Record<PartState, string> = { off: "idle", starting: "", on: "ok", failing: "bad" };

function chip(s: PartState): HTMLElement {
  return h("span", { class: `chip ${stateClasses[s]}`, "data-state": s }, stateWords[s]);
}

// A part switched on whose service doesn't run yet is starting: the
// daemon starts it beside the app's copies.
function partState(on: boolean | undefined, running: boolean | undefined): PartState {
  if (!on) return "off";
  return running ? "on" : "starting";
}

function bytes(n: number | undefined): string {
  const v = n ?? 0;
  if (v < 1024) return `${v} bytes`;
  if (v < 1024 * 1024) return `${(v / 1024).toFixed(1)} KB`;
  if (v < 1024 * 1024 * 1024) return `${(v / 1024 / 1024).toFixed(1)} MB`;
  return `${(v / 1024 / 1024 / 1024).toFixed(1)} GB`;
}

// A part's services come up on their own after a switch; the view is read
// again every 3 seconds, at most 20 times, while one of them is starting.
function starting(b: BackendView): boolean {
  const parts = [b.storage, b.realtime, b.functions];
  return !!b.on && (parts.some((x) => x && partState(x.on, x.running) === "starting") || (!!b.auth && !b.auth.running));
}

function states(b: BackendView): string {
  return JSON.stringify([b.auth?.running, ...[b.storage, b.realtime, b.functions].map((x) => partState(x?.on, x?.running)), b.studio?.running]);
}

export async function backendTab(ctx: Ctx, p: Project, provider?: Provider): Promise<Node> {
  const id = enc(p.id);
  const base = `/projects/${id}/backend`;
  const out = h("section", { class: "backend" });
  let b: BackendView;
  try {
    b = await api.get<BackendView>(base, ctx.signal);
  } catch (e) {
    if (isAbort(e)) throw e;
    out.append(h("h2", {}, "Backend"), errorLine(e));
    return out;
  }
  if (provider) {
    out.append(providerPage(ctx, p, provider, b));
    return out;
  }
  const head = h("h2", {}, "Backend ", chip(b.on ? "on" : "off"));
  out.append(head, switchPart(ctx, p, b, head));
  if (!b.on) return out;
  const parts = h("div", {});
  let timer: ReturnType<typeof setInterval> | undefined;
  let reads = 0;
  const stop = () => {
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
  };
  ctx.signal.addEventListener("abort", stop);
  // Started again by each drawing that leaves a part starting.
  const watch = () => {
    if (timer !== undefined || !starting(b)) return;
    reads = 0;
    timer = setInterval(async () => {
      if (!starting(b) || ++reads > 20) return stop();
      try {
        const v = await api.get<BackendView>(base, ctx.signal);
        // Drawn again only when a state changed, so that what is being typed stays.
        if (states(v) !== states(b)) draw(v);
      } catch {
        // the next reading tries again
      }
    }, 3000);
  };
  const draw = (v: BackendView) => {
    b = v;
    parts.replaceChildren(
      signInPart(ctx, p, v, draw),
      ...(
        [
          ["storage", "File storage", "Files the app keeps, served from its own address."],
          ["realtime", "Live updates", "Changes in the database sent to the app's pages as they happen."],
          ["functions", "Functions", "Small server functions from the app's supabase/functions folder."],
        ] as const
      ).map(([key, label, what]) => featurePart(ctx, p, key, label, what, v, draw)),
      studioPart(p, v),
    );
    watch();
  };
  draw(b);
  out.append(keysPart(ctx, p), parts, await importPart(ctx, p));
  return out;
}

// The switch itself. Turning it on can take minutes (the database moves
// onto the Backend's image), so the state says so while the call runs.
function switchPart(ctx: Ctx, p: Project, b: BackendView, head: HTMLElement): Node {
  const box = h("div", {});
  const said = h("div", { "aria-live": "polite" });
  const flip = button(b.on ? "Turn the Backend off" : "Turn the Backend on", async () => {
    head.querySelector(".chip")?.replaceWith(chip("starting"));
    flip.disabled = true;
    said.replaceChildren(h("p", { role: "status" }, b.on ? "Turning the Backend off…" : "Turning the Backend on: its database and services are starting…"));
    try {
      await api.call("PUT", `/projects/${enc(p.id)}/backend`, { on: !b.on }, ctx.signal);
      ctx.refresh();
    } catch (e) {
      if (isAbort(e)) return;
      head.querySelector(".chip")?.replaceWith(chip("failing"));
      flip.disabled = false;
      said.replaceChildren(errorLine(e));
    }
  }, b.on ? "" : "primary");
  box.append(
    h("p", {}, b.on ? "A database, sign-in, file storage, live updates and functions of the app's own." : "The Backend is off. Turned on, the app gets a database, sign-in, file storage, live updates and functions of its own."),
    flip,
    said,
  );
  return box;
}

// The keys: the publishable one is shown; the secret one only when asked,
// once, and gone with the screen. A new key needs a confirmation, since
// whatever uses the old one stops working at once.
function keysPart(ctx: Ctx, p: Project): Node {
  const id = enc(p.id);
  const box = h("section", { "aria-labelledby": "keys-h" }, h("h3", { id: "keys-h" }, "API keys"));
  const facts = h("dl", { class: "facts" });
  const secret = h("div", { "aria-live": "polite" });
  const said = h("div", { "aria-live": "polite" });
  const show = (k: Keys) => {
    const rows: [string, Node | string][] = [
      ["Address", k.url || "none yet"],
      ["Publishable key", h("code", { class: "key", "data-key": "publishable" }, k.publishable_key ?? "")],
    ];
    if (k.s3) rows.push(["S3 endpoint", h("code", { class: "key" }, k.s3.endpoint || "none yet")], ["S3 region", k.s3.region ?? ""]);
    facts.replaceChildren(...rows.flatMap(([t, d]) => [h("dt", {}, t), h("dd", {}, d)]));
  };
  const reveal = button("Show the secret key once", async () => {
    try {
      const k = await api.get<Keys>(`/projects/${id}/backend/keys?secret=true`, ctx.signal);
      reveal.hidden = true;
      secret.replaceChildren(
        h(
          "div",
          { class: "notice", role: "status" },
          h("p", {}, "The secret key, shown only this once: it gives full access to the app's data. Keep it on servers only."),
          h("p", {}, h("code", { class: "key", "data-key": "secret" }, k.secret_key ?? "")),
          k.s3?.access_key_id ? h("p", {}, "S3 access key ID: ", h("code", { class: "key", "data-key": "s3-id" }, k.s3.access_key_id)) : "",
          k.s3?.secret_access_key ? h("p", {}, "S3 secret access key: ", h("code", { class: "key", "data-key": "s3-secret" }, k.s3.secret_access_key)) : "",
        ),
      );
    } catch (e) {
      if (!isAbort(e)) secret.replaceChildren(errorLine(e));
    }
  });
  const which = h("select", { name: "rotate" }, h("option", { value: "publishable" }, "The publishable key"), h("option", { value: "secret" }, "The secret key"), h("option", { value: "s3" }, "The S3 key"));
  const confirmBox = h("div", { class: "notice", role: "group", "aria-label": "Confirm the new key", hidden: true });
  const rotate = h("form", { "aria-label": "Make a new key" }, h("h4", {}, "Make a new key"), field("Key", which), h("button", { type: "submit" }, "Make a new key"), confirmBox, said);
  rotate.addEventListener("submit", (e) => {
    e.preventDefault();
    const label = which.options[which.selectedIndex].text.toLowerCase();
    confirmBox.hidden = false;
    confirmBox.replaceChildren(
      h("p", {}, `Replace ${label}? Whatever uses the old one stops working at once.`),
      h(
        "div",
        { class: "actions" },
        button("Yes, make the new key", async () => {
          confirmBox.hidden = true;
          said.replaceChildren(h("p", { role: "status" }, "Making the new key…"));
          try {
            const k = await api.call<Keys>("POST", `/projects/${id}/backend/keys/rotate`, { key: which.value }, ctx.signal);
            show(k);
            secret.replaceChildren();
            reveal.hidden = false;
            said.replaceChildren(
              h("p", { role: "status", class: "ok-line" }, which.value === "publishable" ? "A new publishable key is in use." : `${which.options[which.selectedIndex].text} is new: show it once above.`),
              k.republish ? h("p", {}, "Publish the site again so that its pages carry the new key: ", h("code", {}, k.republish)) : "",
            );
          } catch (err) {
            if (!isAbort(err)) said.replaceChildren(errorLine(err));
          }
        }, "danger"),
        button("Keep the old one", () => {
          confirmBox.hidden = true;
        }, "quiet"),
      ),
    );
  });
  box.append(facts, reveal, secret, rotate);
  void (async () => {
    try {
      show(await api.get<Keys>(`/projects/${id}/backend/keys`, ctx.signal));
    } catch (e) {
      if (!isAbort(e)) facts.replaceChildren(errorLine(e));
    }
  })();
  return box;
}

// Sign-in: whether its mail can go out, e-mail confirmation, where it may
// send people back to, and the two outside providers.
function signInPart(ctx: Ctx, p: Project, b: BackendView, draw: (v: BackendView) => void): Node {
  const id = enc(p.id);
  const a = b.auth ?? {};
  const box = h("section", { "aria-labelledby": "auth-h" }, h("h3", { id: "auth-h" }, "Sign-in ", chip(b.auth ? (a.running ? "on" : "starting") : "off")));
  const said = h("div", { "aria-live": "polite" });
  // Each change answers sign-in's new view; the rest of the Backend is as it was.
  const send = async (body: unknown) => {
    try {
      const v = await api.call<AuthView>("PUT", `/projects/${id}/backend/auth`, body, ctx.signal);
      draw({ ...b, auth: v });
    } catch (e) {
      if (!isAbort(e)) {
        box.querySelector(".chip")?.replaceWith(chip("failing"));
        said.replaceChildren(errorLine(e));
      }
    }
  };
  const mail = a.mail_ready
    ? h("p", {}, `Sign-in mail goes out from ${a.mail_from}.`)
    : h("p", { class: "why" }, a.mail_why || (a.mail_from ? `Sign-in mail from ${a.mail_from} can't go out yet.` : "Sign-in mail can't go out: set up e-mail in Settings."));
  const confirm = h("input", { type: "checkbox", name: "confirm_email", id: "a-confirm", checked: a.confirm_email !== false });
  confirm.addEventListener("change", () => void send({ confirm_email: confirm.checked }));
  const list = h(
    "ul",
    { class: "rows", "aria-label": "Redirect addresses" },
    (a.redirects ?? []).length
      ? (a.redirects ?? []).map((r) => h("li", {}, h("span", { class: "addr" }, r), button(`Remove ${r}`, () => void send({ remove_redirect: r }), "quiet")))
      : h("li", { class: "why" }, "No other addresses."),
  );
  const url = h("input", { type: "url", name: "redirect", autocomplete: "off", placeholder: "https://shop.example.com/welcome" });
  const add = h("form", { "aria-label": "Add a redirect address" }, field("Address", url), h("button", { type: "submit" }, "Add the address"));
  add.addEventListener("submit", (e) => {
    e.preventDefault();
    void send({ add_redirect: url.value.trim() });
  });
  const providers = h(
    "ul",
    { class: "rows", "aria-label": "Sign-in providers" },
    (["google", "github"] as const).map((pr) =>
      h("li", {}, h("a", { href: `#/p/${id}/backend/${pr}` }, providerName[pr]), chip(a[pr] ? "on" : "off")),
    ),
  );
  box.append(
    a.addresses?.length ? h("p", {}, "Its addresses: ", h("span", { class: "addr" }, a.addresses.join(", "))) : h("p", { class: "why" }, "No public address yet: sign-in sends people back to localhost until the app has one."),
    mail,
    a.firewall ? h("p", { class: "why" }, a.firewall) : "",
    h("div", { class: "check" }, confirm, h("label", { for: confirm.id }, "New users confirm their e-mail address")),
    h("h4", {}, "Other addresses it may send people back to"),
    list,
    add,
    h("h4", {}, "Sign in with"),
    providers,
    said,
  );
  return box;
}

// One of the three parts that are only a switch.
function featurePart(ctx: Ctx, p: Project, key: "storage" | "realtime" | "functions", label: string, what: string, b: BackendView, draw: (v: BackendView) => void): Node {
  const v = b[key] ?? {};
  const st = partState(v.on, v.running);
  const hId = `be-${key}-h`;
  const box = h("section", { "aria-labelledby": hId }, h("h3", { id: hId }, `${label} `, chip(st)));
  const said = h("div", { "aria-live": "polite" });
  const facts: string[] = [];
  if (key === "storage" && v.on) facts.push(`Files kept: ${bytes(v.files_bytes)}.`);
  if (key === "storage" && !v.on && v.turned_off) facts.push("Turned off by hand: the app's files stay where they are.");
  if (v.reserve_mb) facts.push(`Needs ${v.reserve_mb} MB of memory while on.`);
  if (key === "functions") facts.push(v.functions?.length ? `Found: ${v.functions.join(", ")}.` : "No functions found in the app's files.");
  const flip = button(`Turn ${label.toLowerCase()} ${v.on ? "off" : "on"}`, async () => {
    box.querySelector(".chip")?.replaceWith(chip(v.on ? "off" : "starting"));
    flip.disabled = true;
    try {
      const got = await api.call<PartView>("PUT", `/projects/${enc(p.id)}/backend/${key}`, { on: !v.on }, ctx.signal);
      draw({ ...b, [key]: got });
    } catch (e) {
      if (isAbort(e)) return;
      flip.disabled = false;
      box.querySelector(".chip")?.replaceWith(chip("failing"));
      said.replaceChildren(errorLine(e));
    }
  });
  box.append(h("p", {}, what), ...facts.map((f) => h("p", { class: "why" }, f)), flip, said);
  return box;
}

// The Studio is the Backend's own web console. It reaches this browser
// through the command's local tunnel, which prints the address to open.
function studioPart(p: Project, b: BackendView): Node {
  const s = b.studio ?? {};
  const cmd = `${COMMAND} backend ${p.name} studio`;
  return h(
    "section",
    { "aria-labelledby": "studio-h" },
    h("h3", { id: "studio-h" }, "Studio ", chip(s.running ? "on" : "off")),
    h("p", {}, "Open the Studio to look at and change the app's data: run ", h("code", { "data-command": "studio" }, cmd), " in a terminal and open the address it prints."),
    h("p", { class: "why" }, `It stops by itself ${s.idle_minutes ?? 30} minutes after its last page is closed.`),
  );
}

// Taking over a hosted project: started here, then read until it ends.
async function importPart(ctx: Ctx, p: Project): Promise<Node> {
  const path = `/projects/${enc(p.id)}/backend/import`;
  const box = h("section", { "aria-labelledby": "import-h" }, h("h3", { id: "import-h" }, "Import a hosted project"));
  const now = h("div", { "aria-live": "polite", "data-import": "" });
  const said = h("div", { "aria-live": "polite" });
  let timer: ReturnType<typeof setInterval> | undefined;
  const stop = () => timer !== undefined && clearInterval(timer);
  ctx.signal.addEventListener("abort", stop);
  const show = (s: ImportState) => {
    const r = s.result;
    switch (s.state) {
      case "running":
        now.replaceChildren(h("p", { role: "status" }, "Importing… this can take a while."));
        break;
      case "done":
        now.replaceChildren(
          h("p", { role: "status", class: "ok-line" }, `Imported: ${r?.users ?? 0} users, ${r?.tables ?? 0} tables, ${r?.buckets ?? 0} buckets, ${r?.files ?? 0} files.`),
          r?.confirm_email !== undefined ? h("p", {}, r.confirm_email ? "New users confirm their e-mail address, as in the hosted project." : "New users are not asked to confirm their e-mail address, as in the hosted project.") : "",
          r?.paste_again?.length ? h("p", {}, "Enter these providers' client secrets again: ", ...r.paste_again.flatMap((x, i) => [i ? ", " : "", x === "google" || x === "github" ? h("a", { href: `#/p/${enc(p.id)}/backend/${x}` }, providerName[x]) : x])) : "",
          r?.not_here?.length ? h("p", { class: "why" }, `Not offered here: ${r.not_here.join(", ")}.`) : "",
        );
        break;
      case "failed":
        now.replaceChildren(h("p", { role: "status" }, "The import failed."), errorLine(new ApiError(422, s.error)));
        break;
      default:
        now.replaceChildren(h("p", { class: "why" }, "No import yet."));
    }
  };
  const follow = () => {
    stop();
    timer = setInterval(async () => {
      try {
        const s = await api.get<ImportState>(path, ctx.signal);
        show(s);
        if (s.state !== "running") stop();
      } catch {
        // the next reading tries again
      }
    }, 2000);
  };
  const dbUrl = h("input", { type: "password", name: "database_url", autocomplete: "off", placeholder: "postgresql://…" });
  const key = h("input", { type: "password", name: "service_key", autocomplete: "off" });
  const f = h(
    "form",
    { "aria-label": "Import a hosted project" },
    h("p", {}, "Into an empty Backend only: the hosted project's database, its sign-in users and, with its secret key, its files."),
    field("Database connection string", dbUrl),
    field("Secret key (optional, for the files)", key),
    h("button", { type: "submit" }, "Start the import"),
    said,
  );
  f.addEventListener("submit", async (e) => {
    e.preventDefault();
    const body: Record<string, string> = { database_url: dbUrl.value.trim() };
    if (key.value.trim()) body.service_key = key.value.trim();
    try {
      show(await api.call<ImportState>("POST", path, body, ctx.signal));
      said.replaceChildren();
      dbUrl.value = "";
      key.value = "";
      follow();
    } catch (err) {
      if (!isAbort(err)) said.replaceChildren(errorLine(err));
    }
  });
  try {
    const s = await api.get<ImportState>(path, ctx.signal);
    show(s);
    if (s.state === "running") follow();
  } catch (e) {
    if (isAbort(e)) throw e;
    now.replaceChildren(errorLine(e));
  }
  box.append(now, f);
  return box;
}

// One outside provider: its client ID and secret. The secret is never
// shown back; the daemon tells only whether the provider is on.
function providerPage(ctx: Ctx, p: Project, pr: Provider, b: BackendView): Node {
  const id = enc(p.id);
  const name = providerName[pr];
  const box = h("section", { "aria-labelledby": "prov-h" });
  const head = h("h2", { id: "prov-h" }, `Sign in with ${name} `, chip(b.auth?.[pr] ? "on" : "off"));
  const said = h("div", { "aria-live": "polite" });
  box.append(h("p", {}, h("a", { href: `#/p/${id}/backend` }, "← Backend")), head);
  if (!b.on) {
    box.append(h("p", { class: "why" }, "The Backend is off: turn it on first."));
    return box;
  }
  const clientId = h("input", { type: "text", name: "client_id", autocomplete: "off" });
  const secret = h("input", { type: "password", name: "secret", autocomplete: "off" });
  const setOn = (on: boolean) => head.querySelector(".chip")?.replaceWith(chip(on ? "on" : "off"));
  const remove = button(`Remove ${name} sign-in`, async () => {
    try {
      const v = await api.call<AuthView>("DELETE", `/projects/${id}/backend/auth/${pr}`, undefined, ctx.signal);
      setOn(!!v[pr]);
      remove.hidden = !v[pr];
      said.replaceChildren(h("p", { role: "status", class: "ok-line" }, `${name} sign-in is off.`));
    } catch (e) {
      if (!isAbort(e)) said.replaceChildren(errorLine(e));
    }
  }, "danger");
  remove.hidden = !b.auth?.[pr];
  const f = h(
    "form",
    { "aria-label": `${name} sign-in` },
    b.auth?.callback_url ? h("p", {}, `In ${name}'s developer settings, give this callback address: `, h("code", { class: "key" }, b.auth.callback_url)) : h("p", { class: "why" }, "The callback address is known once the app has a public address."),
    b.auth?.[pr] ? h("p", { class: "why" }, "It is on. Its secret is kept and never shown; enter both again to change them.") : "",
    field("Client ID", clientId),
    field("Client secret", secret),
    h("button", { type: "submit", class: "primary" }, `Save and turn ${name} on`),
  );
  f.addEventListener("submit", async (e) => {
    e.preventDefault();
    try {
      const v = await api.call<AuthView>("PUT", `/projects/${id}/backend/auth/${pr}`, { client_id: clientId.value.trim(), secret: secret.value.trim() }, ctx.signal);
      secret.value = "";
      setOn(!!v[pr]);
      remove.hidden = !v[pr];
      said.replaceChildren(h("p", { role: "status", class: "ok-line" }, "Saved."));
    } catch (err) {
      if (!isAbort(err)) said.replaceChildren(errorLine(err));
    }
  });
  box.append(f, remove, said);
  return box;
}
