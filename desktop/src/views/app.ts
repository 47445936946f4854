// One app: its actions and tabs.
import { api, ApiError, type Api } from "../api";
import { appPath, type AppTab, type Route } from "../router";
import { appAddresses, findApp, stateClass, stateWord, type Project } from "../state";
import { button, errorLine, field, h, isAbort, logText, when } from "../ui";
import type { Ctx } from "./frame";
import { backendTab } from "./backend";
import { Flow, entriesFromFiles, publishProgress } from "./publish";
import { followJob, jobEnded, type Job } from "../events";

const tabs: [AppTab, string][] = [
  ["overview", "Overview"],
  ["logs", "Logs"],
  ["backups", "Backups"],
  ["backend", "Backend"],
  ["settings", "Settings"],
];

const hasBackend = (p: Project) => p.empty || p.kind === "node" || p.kind === "image" || p.kind === "static";
const enc = encodeURIComponent;

// The app a link names, by its id or its name, read from the daemon; or, when
// the name is not one app's, the screen that says so.
async function openApp(ctx: Ctx, ref: string): Promise<Project | Node> {
  const found = findApp(ctx.projects ?? [], ref);
  if (found.length > 1) {
    return h(
      "section",
      {},
      h("h1", {}, ref),
      h("p", {}, `${found.length} apps here are called “${ref}”. Open one:`),
      h("ul", { class: "rows", "aria-label": "Apps of that name" }, found.map((p) => h("li", {}, h("a", { href: appPath(p.id) }, p.name), " ", h("small", {}, p.id)))),
    );
  }
  // With no match in the list (or no list), the daemon has the last word:
  // the app may have been made a moment ago.
  const id = found.length ? found[0].id : ref;
  try {
    return await api.get<Project>(`/projects/${enc(id)}`, ctx.signal);
  } catch (e) {
    if (!(e instanceof ApiError) || e.status !== 404 || found.length) throw e;
    return h("section", {}, h("h1", {}, "No such app"), h("p", {}, `There's no app “${ref}” here. `, h("a", { href: "#/" }, "See your apps")));
  }
}

// Where the app is served, each address a link.
function addressLines(p: Project): Node {
  const all = appAddresses(p);
  if (!all.length) return h("p", { class: "addresses why" }, "No address yet.");
  return h(
    "ul",
    { class: "addresses", "aria-label": "Addresses" },
    all.map((a) => h("li", {}, `${a.label}: `, h("a", { href: a.url, target: "_blank", rel: "noopener" }, a.url))),
  );
}

export async function appScreen(ctx: Ctx, r: Extract<Route, { screen: "app" }>): Promise<Node> {
  const opened = await openApp(ctx, r.app);
  if (opened instanceof Node) return opened;
  const p = opened;
  const talk = h("div", { class: "flow", "aria-live": "polite" });
  const act = (what: string, path: string, method = "POST") =>
    button(what, async () => {
      try {
        await api.call(method, path, undefined, ctx.signal);
        ctx.refresh();
      } catch (e) {
        if (!isAbort(e)) talk.replaceChildren(errorLine(e));
      }
    });
  const again = h("input", { type: "file", webkitdirectory: true, multiple: true, class: "visually-hidden", id: "again" });
  const flow = new Flow(talk, ctx);
  again.addEventListener("change", () => again.files && void flow.fromEntries(entriesFromFiles(again.files), p.id));
  const offline = p.taken_offline || p.state === "offline";
  const head = h(
    "header",
    { class: "app-head" },
    h("h1", {}, h("span", { class: `dot ${stateClass(stateWord(p))}`, "aria-hidden": "true" }), p.name),
    h("span", { class: "chip" }, stateWord(p)),
    p.kind_label ? h("span", { class: "why" }, p.kind_label) : null,
    addressLines(p),
    h(
      "div",
      { class: "actions", role: "group", "aria-label": "App actions" },
      button("Publish again", () => (p.path && !p.path.includes("/uploads/") ? void flow.publish(p.id) : again.click()), "primary"),
      again,
      h(
        "details",
        { class: "menu" },
        h("summary", {}, "More"),
        h(
          "div",
          {},
          act("Undo the last publish", `/projects/${enc(p.id)}/undo`),
          offline ? act("Put back online", `/projects/${enc(p.id)}/online`) : act("Take offline", `/projects/${enc(p.id)}/offline`),
        ),
      ),
    ),
    talk,
  );
  if (p.error) head.append(errorLine(new ApiError(422, p.error)));
  const nav = h(
    "nav",
    { class: "tabs", "aria-label": "App" },
    tabs
      .filter(([t]) => t !== "backend" || hasBackend(p))
      .map(([t, label]) => h("a", { href: appPath(p.id, t), "aria-current": r.tab === t ? "page" : undefined }, label)),
  );
  let body: Node;
  switch (r.tab) {
    case "publish":
      body = await publishProgress(ctx, p);
      break;
    case "logs":
      body = await logsTab(ctx, p);
      break;
    case "backups":
      body = await backupsTab(ctx, p);
      break;
    case "settings":
      body = await settingsTab(ctx, p);
      break;
    case "backend":
      body = await backendTab(ctx, p, r.provider);
      break;
    default:
      body = await overviewTab(ctx, p);
  }
  return h("section", { class: "app" }, head, nav, body);
}

async function overviewTab(ctx: Ctx, p: Project): Promise<Node> {
  const usage = h("dl", { class: "facts" });
  const fill = (q: Project) => {
    const rows: [string, string][] = [
      ["Release", q.release ?? "none yet"],
      ["Copies", String(q.copies_now ?? q.resources?.copies ?? 1)],
      ["Workers", String(q.workers?.length ?? 0)],
      ["Size", q.resources ? `${q.resources.cpus ?? "?"} CPUs, ${q.resources.ram_mb ?? "?"} MB memory, ${q.resources.disk_mb ?? "?"} MB disk` : ""],
      ["Processor now", q.usage?.cpu_pct !== undefined ? `${q.usage.cpu_pct}%` : "—"],
      ["Memory now", q.usage?.ram_mb !== undefined ? `${q.usage.ram_mb} MB` : "—"],
      ["Visits in the last hour", String(q.usage?.requests_hour ?? 0)],
    ];
    usage.replaceChildren(...rows.flatMap(([k, v]) => [h("dt", {}, k), h("dd", {}, v)]));
  };
  fill(p);
  // Usage every 10 seconds while the overview is open.
  const timer = setInterval(async () => {
    try {
      fill(await api.get<Project>(`/projects/${enc(p.id)}`, ctx.signal));
    } catch {
      // the next tick tries again
    }
  }, 10_000);
  ctx.signal.addEventListener("abort", () => clearInterval(timer));
  const pubs = h("ol", { class: "publishes", "aria-label": "Recent publishes" });
  try {
    const rel = await api.get<{ releases?: { id?: string; release?: string; created_at?: string; time?: string; source?: string }[] }>(`/projects/${enc(p.id)}/releases`, ctx.signal);
    for (const x of (rel.releases ?? []).slice(0, 10)) pubs.append(h("li", {}, x.id ?? x.release ?? "", " ", h("small", {}, when(x.created_at ?? x.time))));
  } catch (e) {
    if (isAbort(e)) throw e;
    pubs.append(h("li", {}, errorLine(e)));
  }
  return h("section", { class: "overview" }, h("h2", {}, "Overview"), usage, h("h3", {}, "Recent publishes"), pubs);
}

async function logsTab(ctx: Ctx, p: Project): Promise<Node> {
  const pre = h("pre", { class: "log", tabindex: "0", "aria-label": "Logs" });
  try {
    const l = await api.get<{ lines?: unknown[] }>(`/projects/${enc(p.id)}/logs?tail=300`, ctx.signal);
    pre.textContent = logText(l.lines) || "Nothing logged yet.";
  } catch (e) {
    if (isAbort(e)) throw e;
    return h("section", {}, h("h2", {}, "Logs"), errorLine(e));
  }
  return h("section", {}, h("h2", {}, "Logs"), pre);
}

interface BackupEntry {
  ref?: string;
  id?: string;
  name?: string;
  place?: string;
  time?: string;
  created?: string;
  size?: number;
  bytes?: number;
}

const jobWords: Record<string, string> = { done: "Done.", failed: "It failed.", cancelled: "Cancelled." };

// Backups: the protection level, the backups at the places, backing up and
// checking now, and restoring one; each of the last three is a job followed
// to its end.
async function backupsTab(ctx: Ctx, p: Project): Promise<Node> {
  const id = enc(p.id);
  const out = h("section", { class: "backups" }, h("h2", {}, "Backups"));
  const talk = h("div", { "aria-live": "polite" });
  const list = h("ul", { class: "rows", "aria-label": "Backups" });
  const follow = async (what: string, path: string, body?: unknown) => {
    talk.replaceChildren(h("p", { role: "status" }, `${what}…`));
    try {
      const job = await api.call<Job>("POST", path, body, ctx.signal);
      const end = job?.job_id
        ? await followJob(job.job_id, ctx.signal, (j) => {
            if (!jobEnded(j.state)) talk.replaceChildren(h("p", { role: "status" }, `${what}… ${j.step ?? ""}`));
          })
        : job;
      if (!end) return;
      talk.replaceChildren(h("p", { role: "status", class: end.state === "done" ? "ok-line" : "" }, `${what}: ${jobWords[end.state] ?? end.state}`), end.error ? errorLine(new ApiError(422, end.error)) : "");
      await readList();
    } catch (e) {
      if (!isAbort(e)) talk.replaceChildren(errorLine(e));
    }
  };
  const readList = async () => {
    const v = await api.get<{ backups?: BackupEntry[] }>(`/projects/${id}/backups`, ctx.signal);
    const all = v.backups ?? [];
    list.replaceChildren(
      ...all.map((b) => {
        const ref = b.ref ?? b.id ?? "";
        // The reference names the place and the object: long, and kept out of sight.
        // Its object's own name (time and why it was made) tells two of the same minute apart.
        const stem = (ref.split("/").pop() ?? "").replace(/\.backup$/, "");
        const label = stem || b.name || ref;
        return h(
          "li",
          {},
          h("span", { class: "addr", title: ref }, when(b.time ?? b.created) || label),
          h("small", {}, [b.place, stem].filter(Boolean).join(" · ")),
          ref ? button(`Restore ${label}`, () => void follow("Restoring", `/projects/${id}/restore`, { backup: ref }), "quiet") : null,
        );
      }),
    );
    if (!all.length) list.append(h("li", { class: "why" }, "No backups yet."));
  };
  try {
    const prot = await api.get<{ level?: string; places?: string[] }>(`/projects/${id}/protection`, ctx.signal);
    const level = h("select", { name: "level" }, h("option", { value: "backed_up" }, "Backed up every night"), h("option", { value: "off" }, "Not backed up"));
    level.value = prot.level === "backed_up" ? "backed_up" : "off";
    out.append(form("Protection", [field("Protection", level), prot.places?.length ? h("p", { class: "why" }, `At ${prot.places.join(", ")}.`) : h("span", {})], "Save protection", () => api.call("PUT", `/projects/${id}/protection`, { level: level.value }, ctx.signal), ctx));
    await readList();
  } catch (e) {
    if (isAbort(e)) throw e;
    out.append(errorLine(e));
  }
  out.append(
    h("h3", {}, "Backups kept"),
    list,
    h("div", { class: "actions" }, button("Back up now", () => void follow("Backing up", `/projects/${id}/backups`)), button("Check the backups", () => void follow("Checking", `/projects/${id}/backups/check`))),
    talk,
  );
  return out;
}

// A domain still on its way is read again every 4 seconds.
const settled = (d: NonNullable<Project["domains"]>[number]) => {
  const st = d.route_state ?? d.state ?? "";
  return (st === "waiting" || st === "live" || st === "offline") && !(st === "live" && d.error);
};

// The app's address, its own domains and its free Tailscale address.
async function addressPart(ctx: Ctx, p: Project, on: Api): Promise<Node> {
  const id = enc(p.id);
  const box = h("section", { "aria-labelledby": "addr-h" }, h("h3", { id: "addr-h" }, "Address and own domains"));
  const said = h("div", { "aria-live": "polite" });
  const list = h("ul", { class: "rows", "aria-label": "Own domains" });
  const show = (q: Project) => {
    const ds = q.domains ?? [];
    list.replaceChildren(
      ...ds.map((d) =>
        h(
          "li",
          {},
          h("strong", {}, d.name),
          h("span", { class: "chip" }, d.route_state ?? d.state ?? ""),
          d.error ? errorLine(new ApiError(422, d.error)) : null,
          button(`Remove ${d.name}`, async () => {
            try {
              await on.call("DELETE", `/projects/${id}/domains/${enc(d.name)}`, undefined, ctx.signal);
              show(await on.get<Project>(`/projects/${id}`, ctx.signal));
            } catch (e) {
              if (!isAbort(e)) said.replaceChildren(errorLine(e));
            }
          }, "quiet"),
        ),
      ),
    );
    if (!ds.length) list.append(h("li", { class: "why" }, "No own domains."));
  };
  show(p);
  const timer = setInterval(async () => {
    try {
      const q = await on.get<Project>(`/projects/${id}`, ctx.signal);
      if ((q.domains ?? []).some((d) => !settled(d)) || (p.domains ?? []).some((d) => !settled(d))) show(q);
      p = q;
    } catch {
      // the next reading tries again
    }
  }, 4000);
  ctx.signal.addEventListener("abort", () => clearInterval(timer));
  const name = h("input", { type: "text", name: "domain", autocomplete: "off", placeholder: "shop.example.com" });
  const add = h("form", { "aria-label": "Add your own domain" }, field("Domain", name), h("button", { type: "submit" }, "Add the domain"));
  add.addEventListener("submit", async (e) => {
    e.preventDefault();
    try {
      await on.call("PUT", `/projects/${id}/domain`, { name: name.value.trim() }, ctx.signal);
      name.value = "";
      said.replaceChildren();
      show(await on.get<Project>(`/projects/${id}`, ctx.signal));
    } catch (err) {
      if (!isAbort(err)) said.replaceChildren(errorLine(err));
    }
  });
  const ts = h("input", { type: "checkbox", name: "tailscale", id: "a-ts", checked: !p.tailscale_off });
  ts.addEventListener("change", async () => {
    try {
      await on.call("PUT", `/projects/${id}/tailscale`, { on: ts.checked }, ctx.signal);
      said.replaceChildren(h("p", { role: "status", class: "ok-line" }, "Saved."));
    } catch (err) {
      ts.checked = !ts.checked;
      if (!isAbort(err)) said.replaceChildren(errorLine(err));
    }
  });
  box.append(
    addressLines(p),
    list,
    add,
    h("div", { class: "check" }, ts, h("label", { for: ts.id }, "Its own free Tailscale address")),
    said,
  );
  return box;
}

interface Shield {
  on?: boolean;
  blocked?: { visitor?: string; address?: string; reason?: string; until?: string }[];
}

async function shieldPart(ctx: Ctx, p: Project, on: Api): Promise<Node> {
  const id = enc(p.id);
  const box = h("section", { "aria-labelledby": "shield-h" }, h("h3", { id: "shield-h" }, "Bot shield"));
  const said = h("div", { "aria-live": "polite" });
  const view = h("div", {});
  const show = (v: Shield) => {
    const list = v.blocked ?? [];
    view.replaceChildren(
      h("p", {}, v.on ? "The shield is on: visitors that behave like bots are blocked for a while." : "The shield is off."),
      button(v.on ? "Turn the shield off" : "Turn the shield on", async () => {
        try {
          show(await on.call<Shield>("PUT", `/projects/${id}/shield`, { on: !v.on }, ctx.signal));
          said.replaceChildren();
        } catch (e) {
          if (!isAbort(e)) said.replaceChildren(errorLine(e));
        }
      }),
      h(
        "ul",
        { class: "rows", "aria-label": "Blocked visitors" },
        list.length
          ? list.map((b) => {
              const who = b.visitor ?? b.address ?? "";
              return h("li", {}, h("code", {}, who), b.reason ? h("small", {}, b.reason) : null, b.until ? h("small", {}, `until ${when(b.until)}`) : null, button(`Unblock ${who}`, async () => {
                try {
                  await on.call("DELETE", `/projects/${id}/blocked/${enc(who)}`, undefined, ctx.signal);
                  show(await on.get<Shield>(`/projects/${id}/blocked`, ctx.signal));
                } catch (e) {
                  if (!isAbort(e)) said.replaceChildren(errorLine(e));
                }
              }, "quiet"));
            })
          : h("li", { class: "why" }, "No visitors are blocked."),
      ),
    );
  };
  try {
    show(await on.get<Shield>(`/projects/${id}/blocked`, ctx.signal));
  } catch (e) {
    if (isAbort(e)) throw e;
    view.replaceChildren(errorLine(e));
  }
  box.append(view, said);
  return box;
}

// A small form whose submit calls the API and shows what happened.
function form(label: string, fields: Node[], submit: string, send: () => Promise<unknown>, ctx: Ctx, extra?: () => void): HTMLFormElement {
  const said = h("div", { "aria-live": "polite" });
  const f = h("form", { "aria-label": label }, h("h3", {}, label), ...fields, h("button", { type: "submit" }, submit), said);
  f.addEventListener("submit", async (e) => {
    e.preventDefault();
    try {
      await send();
      said.replaceChildren(h("p", { role: "status", class: "ok-line" }, "Saved."));
      extra?.();
    } catch (err) {
      if (!isAbort(err)) said.replaceChildren(errorLine(err));
    }
  });
  void ctx;
  return f;
}

async function settingsTab(ctx: Ctx, p: Project, on: Api = api): Promise<Node> {
  const id = enc(p.id);
  const out = h("section", { class: "settings" }, h("h2", {}, "Settings"));

  // Visibility and password.
  const vis = h("select", { name: "visibility" }, h("option", { value: "public" }, "Anyone with the address"), h("option", { value: "password" }, "Only with the password"));
  vis.value = p.visibility === "password" ? "password" : "public";
  const pw = h("p", { class: "why" });
  const showPw = button("Show the password", async () => {
    try {
      const v = await on.get<{ password: string }>(`/projects/${id}/password`, ctx.signal);
      pw.textContent = `Password: ${v.password}`;
    } catch (e) {
      if (!isAbort(e)) pw.replaceChildren(errorLine(e));
    }
  });
  out.append(form("Who can see it", [field("Visibility", vis), showPw, pw], "Save", () => on.call("PUT", `/projects/${id}/visibility`, { visibility: vis.value }, ctx.signal), ctx));

  out.append(await addressPart(ctx, p, on));

  // Size.
  const num = (v: number | undefined, name: string) => h("input", { type: "number", min: "0", step: "any", name, value: v === undefined ? "" : String(v) });
  const cpus = num(p.resources?.cpus, "cpus");
  const ram = num(p.resources?.ram_mb, "ram_mb");
  const disk = num(p.resources?.disk_mb, "disk_mb");
  out.append(
    form(
      "Size",
      [field("Processors", cpus), field("Memory (MB)", ram), field("Disk (MB)", disk)],
      "Save size",
      () => on.call("PUT", `/projects/${id}/resources`, { cpus: Number(cpus.value), ram_mb: Number(ram.value), disk_mb: Number(disk.value) }, ctx.signal),
      ctx,
    ),
  );

  // Database.
  const pg = h("input", { type: "checkbox", name: "postgres", checked: !!p.database?.postgres });
  const redis = h("input", { type: "checkbox", name: "redis", checked: !!p.database?.redis });
  out.append(
    form(
      "Database",
      [h("div", { class: "check" }, pg, h("label", { for: (pg.id = "db-pg") }, "PostgreSQL")), h("div", { class: "check" }, redis, h("label", { for: (redis.id = "db-redis") }, "Redis"))],
      "Save database",
      async () => {
        if (pg.checked !== !!p.database?.postgres) await on.call("PUT", `/projects/${id}/database`, { service: "postgres", on: pg.checked }, ctx.signal);
        if (redis.checked !== !!p.database?.redis) await on.call("PUT", `/projects/${id}/database`, { service: "redis", on: redis.checked }, ctx.signal);
      },
      ctx,
    ),
  );

  // Keys.
  const keys = h("ul", { class: "rows", "aria-label": "Keys" });
  const readKeys = async () => {
    try {
      const k = await on.get<{ keys: { name: string; scope?: string }[] }>(`/projects/${id}/keys`, ctx.signal);
      keys.replaceChildren(
        ...(k.keys ?? []).map((x) =>
          h(
            "li",
            {},
            h("code", {}, x.name),
            " ",
            button(`Remove ${x.name}`, async () => {
              try {
                await on.call("DELETE", `/projects/${id}/keys/${enc(x.name)}`, undefined, ctx.signal);
                await readKeys();
              } catch (e) {
                if (!isAbort(e)) keys.append(errorLine(e));
              }
            }, "quiet"),
          ),
        ),
      );
      if (!(k.keys ?? []).length) keys.append(h("li", { class: "why" }, "No keys."));
    } catch (e) {
      if (!isAbort(e)) keys.replaceChildren(h("li", {}, errorLine(e)));
    }
  };
  await readKeys();
  const kName = h("input", { type: "text", name: "key_name", autocomplete: "off" });
  const kValue = h("input", { type: "password", name: "key_value", autocomplete: "off" });
  out.append(
    h("h3", {}, "Keys"),
    keys,
    form("Add a key", [field("Key name", kName), field("Value", kValue)], "Save key", () => on.call("PUT", `/projects/${id}/keys/${enc(kName.value.trim())}`, { value: kValue.value }, ctx.signal), ctx, () => {
      kName.value = "";
      kValue.value = "";
      void readKeys();
    }),
  );

  // Priority, and making room for this app for a while.
  const rank = h("select", { name: "rank" }, h("option", { value: "priority" }, "Comes first"), h("option", { value: "normal" }, "Normal"), h("option", { value: "background" }, "Background: paused first when room is short"));
  rank.value = p.priority ?? "normal";
  out.append(form("Priority", [field("Priority", rank)], "Save priority", () => on.call("PUT", `/projects/${id}/priority`, { rank: rank.value }, ctx.signal), ctx));
  const hours = h("select", { name: "hours" }, h("option", { value: "1" }, "1 hour"), h("option", { value: "6" }, "6 hours"), h("option", { value: "24" }, "24 hours"));
  const roomNow = p.make_room ? h("p", { class: "why" }, `Making room${p.make_room.ends ? ` until ${when(p.make_room.ends)}` : ""}. `) : null;
  const room = form("Make room", [h("p", { class: "why" }, "Pause background apps so this one has the computer's room for a while."), field("For", hours)], "Make room", () => on.call("PUT", `/projects/${id}/make-room`, { hours: Number(hours.value) }, ctx.signal), ctx, () => ctx.refresh());
  if (roomNow) {
    roomNow.append(button("Stop making room", async () => {
      try {
        await on.call("DELETE", `/projects/${id}/make-room`, undefined, ctx.signal);
        ctx.refresh();
      } catch (e) {
        if (!isAbort(e)) roomNow.append(errorLine(e));
      }
    }, "quiet"));
    room.insertBefore(roomNow, room.querySelector("button[type=submit]"));
  }
  out.append(room);

  // Publishing again on a push, and the token for a private git link.
  const push = h("input", { type: "checkbox", name: "git_push", id: "u-push", checked: !!p.updates?.git_push });
  out.append(
    form(
      "Updates",
      [h("div", { class: "check" }, push, h("label", { for: push.id }, "Publish again when the git link gets a new commit")), ...(p.updates?.failed_commit ? [h("p", { class: "why" }, `The last try failed at ${p.updates.failed_commit}.`)] : [])],
      "Save updates",
      () => on.call("PUT", `/projects/${id}/updates`, { git_push: push.checked }, ctx.signal),
      ctx,
    ),
  );
  const gHost = h("input", { type: "text", name: "git_host", autocomplete: "off", placeholder: "github.com" });
  const gToken = h("input", { type: "password", name: "git_token", autocomplete: "off" });
  const gitForm = form("Git token", [...(p.git_token ? [h("p", { class: "why" }, `A token for ${p.git_token.host} is kept.`)] : []), field("Git host", gHost), field("Token", gToken)], "Save git token", () => on.call("PUT", `/projects/${id}/git-token`, { host: gHost.value.trim(), token: gToken.value }, ctx.signal), ctx, () => {
    gToken.value = "";
    ctx.refresh();
  });
  if (p.git_token) {
    const said = h("div", { "aria-live": "polite" });
    gitForm.append(button("Remove the git token", async () => {
      try {
        await on.call("DELETE", `/projects/${id}/git-token`, undefined, ctx.signal);
        ctx.refresh();
      } catch (e) {
        if (!isAbort(e)) said.replaceChildren(errorLine(e));
      }
    }, "quiet"), said);
  }
  out.append(gitForm);

  // The bot shield and the visitors it blocked.
  out.append(await shieldPart(ctx, p, on));

  // Delete, with the name typed to confirm.
  const confirm = h("input", { type: "text", name: "confirm", autocomplete: "off" });
  const del = h("form", { class: "danger", "aria-label": "Delete the app" }, h("h3", {}, "Delete the app"), field(`Type ${p.name} to confirm`, confirm), h("button", { type: "submit", class: "danger" }, "Delete"));
  const said = h("div", { "aria-live": "polite" });
  del.append(said);
  del.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (confirm.value !== p.name) {
      said.replaceChildren(h("p", { class: "error", role: "alert" }, `Type ${p.name} exactly to delete it.`));
      return;
    }
    try {
      await on.call("DELETE", `/projects/${id}`, undefined, ctx.signal);
      location.assign("#/");
    } catch (err) {
      if (!isAbort(err)) said.replaceChildren(errorLine(err));
    }
  });
  out.append(del);
  return out;
}
