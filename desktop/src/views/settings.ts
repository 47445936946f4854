// Settings: backups and places, bringing apps back, the size of new apps,
// alerts, and "Open from anywhere" (at the computer only).
import { api, ApiError } from "../api";
import { isOnline } from "../session";
import { button, errorLine, field, h, isAbort, when } from "../ui";
import type { Ctx } from "./frame";

interface Place {
  id: string;
  kind?: string;
  label?: string;
  path?: string;
  state?: string;
  free_bytes?: number;
}

// The dashboard's own table of the place kinds the daemon registers, by
// the place's "kind": whether the owner may remove one. This computer's
// own folder, which every computer has, stays.
const placeKinds: Record<string, { removable: boolean }> = {
  computer: { removable: false },
};
const removable = (p: Place) => placeKinds[p.kind ?? ""]?.removable ?? true;

const gb = (b?: number) => (b === undefined ? "" : `${Math.round(b / 1e8) / 10} GB free`);

async function section(id: string, title: string, fill: (box: HTMLElement) => Promise<void>): Promise<HTMLElement> {
  const box = h("section", { id, "aria-labelledby": `${id}-h` }, h("h2", { id: `${id}-h` }, title));
  try {
    await fill(box);
  } catch (e) {
    if (isAbort(e)) throw e;
    box.append(errorLine(e));
  }
  return box;
}

export async function settingsScreen(ctx: Ctx): Promise<Node> {
  const out = h("section", { class: "settings" }, h("h1", {}, "Settings"));
  const online = isOnline();

  out.append(
    await section("places", "Backups and places", async (box) => {
      const v = await api.get<{ places: Place[]; recovery_key_saved?: boolean }>("/places", ctx.signal);
      const ul = h("ul", { class: "rows", "aria-label": "Backup places" });
      for (const p of v.places ?? []) {
        ul.append(
          h(
            "li",
            {},
            h("strong", {}, p.label ?? p.id),
            h("span", { class: "chip" }, p.state ?? ""),
            h("span", { class: "why" }, [p.path, gb(p.free_bytes)].filter(Boolean).join(" · ")),
            // Places are removed only at the computer itself.
            !online && removable(p)
              ? button(`Remove ${p.label ?? p.id}`, async () => {
                  try {
                    await api.call("DELETE", `/places/${encodeURIComponent(p.id)}`, undefined, ctx.signal);
                    ctx.refresh();
                  } catch (e) {
                    if (!isAbort(e)) box.append(errorLine(e));
                  }
                }, "quiet")
              : null,
          ),
        );
      }
      box.append(ul);
      // A folder (a USB drive or another disk mounted here) as a place; only
      // at the computer itself, where the path means something.
      if (!online) {
        const path = h("input", { type: "text", name: "place_path", autocomplete: "off", placeholder: "/media/backup" });
        const addSaid = h("div", { "aria-live": "polite" });
        const add = h("form", { "aria-label": "Add a folder as a backup place" }, h("h3", {}, "Add a folder"), field("Folder", path), h("button", { type: "submit" }, "Add the folder"), addSaid);
        add.addEventListener("submit", async (e) => {
          e.preventDefault();
          try {
            await api.call("POST", "/places", { type: "folder", path: path.value.trim() }, ctx.signal);
            ctx.refresh();
          } catch (err) {
            if (!isAbort(err)) addSaid.replaceChildren(errorLine(err));
          }
        });
        box.append(add);
      }
      const key = h("div", { "aria-live": "polite" });
      box.append(
        h("h3", {}, "Recovery key"),
        h("p", { class: "why" }, v.recovery_key_saved ? "You saved the recovery key." : "Save the recovery key somewhere safe: without it, backups can't be opened on another computer."),
        button("Show the recovery key", async () => {
          try {
            const k = await api.get<{ key: string }>("/recovery-key", ctx.signal);
            key.replaceChildren(
              h("p", {}, h("code", { class: "key" }, k.key)),
              button("I saved it", async () => {
                try {
                  await api.call("POST", "/recovery-key/saved", undefined, ctx.signal);
                  key.replaceChildren(h("p", { role: "status", class: "ok-line" }, "Noted."));
                } catch (e) {
                  if (!isAbort(e)) key.append(errorLine(e));
                }
              }),
            );
          } catch (e) {
            if (!isAbort(e)) key.replaceChildren(errorLine(e));
          }
        }),
        key,
      );
    }),
  );

  out.append(
    await section("bring-back", "Bring back apps from another computer", async (box) => {
      if (online) {
        box.append(h("p", {}, "This can only be done on the computer itself."));
        return;
      }
      const v = await api.get<{ backups?: { project_id?: string; name?: string; place?: string }[] }>("/backups/found", ctx.signal);
      const found = v.backups ?? [];
      box.append(
        found.length
          ? h("ul", { class: "rows", "aria-label": "Backups found" }, found.map((b) => h("li", {}, b.name ?? b.project_id ?? "", " ", h("small", {}, b.place ?? ""))))
          : h("p", { class: "why" }, "No backups of other computers were found at your places."),
      );
    }),
  );

  const def = (ctx.status as unknown as { host?: { default?: { cpus?: number; ram_mb?: number; disk_mb?: number } } })?.host?.default ?? {};
  const num = (v: number | undefined, name: string) => h("input", { type: "number", min: "0", step: "any", name, value: v === undefined ? "" : String(v) });
  const cpus = num(def.cpus, "cpus");
  const ram = num(def.ram_mb, "ram_mb");
  const disk = num(def.disk_mb, "disk_mb");
  const sizeSaid = h("div", { "aria-live": "polite" });
  const size = h("form", { "aria-label": "Size of new apps" }, h("h2", {}, "Size of new apps"), field("Processors", cpus), field("Memory (MB)", ram), field("Disk (MB)", disk), h("button", { type: "submit" }, "Save"), sizeSaid);
  size.addEventListener("submit", async (e) => {
    e.preventDefault();
    try {
      await api.call("PUT", "/resources/default", { cpus: Number(cpus.value), ram_mb: Number(ram.value), disk_mb: Number(disk.value) }, ctx.signal);
      sizeSaid.replaceChildren(h("p", { role: "status", class: "ok-line" }, "Saved."));
    } catch (err) {
      if (!isAbort(err)) sizeSaid.replaceChildren(errorLine(err));
    }
  });
  out.append(size);

  out.append(
    await section("alerts", "Alerts", async (box) => {
      const v = await api.get<{ alerts?: { kind: string; on?: boolean; enabled?: boolean }[] } | { kind: string }[]>("/alerts?all=1", ctx.signal);
      const list = Array.isArray(v) ? v : (v.alerts ?? []);
      box.append(h("ul", { class: "rows", "aria-label": "Alerts" }, list.map((a) => h("li", {}, a.kind, " ", h("small", {}, "on" in a || "enabled" in a ? ((a as { on?: boolean }).on ?? (a as { enabled?: boolean }).enabled ? "on" : "off") : "")))));
      if (!list.length) box.append(h("p", { class: "why" }, "No alerts."));
    }),
  );

  out.append(await section("email", "E-mail", (box) => emailSection(ctx, box)));
  out.append(await section("watch", "Watching from outside", (box) => watchSection(ctx, box)));
  if (!online) out.append(await openFromAnywhere(ctx));

  return out;
}

interface Remote {
  enabled?: boolean;
  username?: string;
  address?: string;
  mcp_address?: string;
  error?: { id: string; sentence: string };
}

// The online dashboard's sign-in; the view is read again every 3 seconds,
// at most 20 times, until an address or an error shows up.
async function openFromAnywhere(ctx: Ctx): Promise<HTMLElement> {
  const box = h("section", { id: "remote", "aria-labelledby": "remote-h" }, h("h2", { id: "remote-h" }, "Open from anywhere"));
  const view = h("div", { "aria-live": "polite" });
  const show = (r: Remote) => {
    const parts: (Node | null)[] = [
      h("p", {}, r.enabled ? "On" : "Off", r.username ? ` · user name ${r.username}` : ""),
      r.address ? h("p", {}, "Dashboard: ", h("a", { href: r.address }, r.address)) : null,
      r.mcp_address ? h("p", {}, "AI address: ", h("code", {}, r.mcp_address)) : null,
      r.error ? errorLine(new ApiError(422, r.error)) : null,
    ];
    view.replaceChildren(...parts.filter((n): n is Node => n !== null));
  };
  const read = async () => {
    const r = await api.get<Remote>("/remote", ctx.signal);
    show(r);
    return r;
  };
  try {
    await read();
  } catch (e) {
    if (isAbort(e)) throw e;
    view.replaceChildren(errorLine(e));
  }
  const user = h("input", { type: "text", name: "username", autocomplete: "username" });
  const pw = h("input", { type: "password", name: "new-password", autocomplete: "new-password" });
  const pw2 = h("input", { type: "password", name: "new-password-again", autocomplete: "new-password" });
  const said = h("div", { "aria-live": "polite" });
  const f = h("form", { "aria-label": "Turn on Open from anywhere" }, field("User name", user), field("Password (at least 8 characters)", pw), field("The password again", pw2), h("button", { type: "submit", class: "primary" }, "Turn on"), said);
  f.addEventListener("submit", async (e) => {
    e.preventDefault();
    const username = user.value.trim();
    const problem = !username ? "Choose a user name." : pw.value.length < 8 ? "The password needs at least 8 characters." : pw.value !== pw2.value ? "The two passwords differ." : "";
    if (problem) {
      said.replaceChildren(h("p", { class: "error", role: "alert" }, problem));
      return;
    }
    try {
      await api.call("PUT", "/remote", { username, password: pw.value }, ctx.signal);
      pw.value = pw2.value = "";
      said.replaceChildren(h("p", { role: "status" }, "Turning on…"));
      for (let i = 0; i < 20 && !ctx.signal.aborted; i++) {
        await new Promise((r) => setTimeout(r, 3000));
        const r = await read();
        if (r.address || r.error) break;
      }
    } catch (err) {
      if (!isAbort(err)) said.replaceChildren(errorLine(err));
    }
  });
  box.append(view, f, button("Turn off", async () => {
    try {
      await api.call("DELETE", "/remote", undefined, ctx.signal);
      await read();
    } catch (e) {
      if (!isAbort(e)) said.replaceChildren(errorLine(e));
    }
  }));
  return box;
}

interface Email {
  on?: boolean;
  key_set?: boolean;
  from?: string;
  to?: string;
  alerts?: Record<string, boolean>;
}

const alertWords: Record<string, string> = {
  crash: "An app crashed",
  start: "An app could not start",
  backup: "A backup failed",
  place: "A backup place can't be reached",
  disk: "The disk is nearly full",
  key: "A Tailscale sign-in is due",
  update: "An update is ready",
};
interface SendingDomain {
  name: string;
  state?: string;
  records?: { type?: string; name?: string; value?: string }[];
  error?: { id: string; sentence: string };
}

// The sending service's key and where alerts go, a test, and the sending
// domains with their checks.
async function emailSection(ctx: Ctx, box: HTMLElement): Promise<void> {
  const v = await api.get<Email>("/email", ctx.signal);
  const said = h("div", { "aria-live": "polite" });
  box.append(
    h("p", {}, v.on ? "Alerts are e-mailed" : "Alerts are not e-mailed", v.to ? ` to ${v.to}` : "", v.from ? `, from ${v.from}` : "", "."),
    h("p", { class: "why" }, v.key_set ? "The sending service's key is set." : "No key for the sending service yet."),
  );
  const key = h("input", { type: "password", name: "email_key", autocomplete: "off" });
  const to = h("input", { type: "email", name: "email_to", autocomplete: "email", value: v.to ?? "" });
  const f = h("form", { "aria-label": "E-mail settings" }, field("Sending service key", key), field("Send alerts to", to), h("button", { type: "submit" }, "Save e-mail"));
  f.addEventListener("submit", async (e) => {
    e.preventDefault();
    try {
      await api.call("PUT", "/email", { key: key.value, to: to.value.trim() }, ctx.signal);
      key.value = "";
      said.replaceChildren(h("p", { role: "status", class: "ok-line" }, "Saved."));
    } catch (err) {
      if (!isAbort(err)) said.replaceChildren(errorLine(err));
    }
  });
  const act = (label: string, method: string, path: string, done: string) =>
    button(label, async () => {
      try {
        await api.call(method, path, undefined, ctx.signal);
        said.replaceChildren(h("p", { role: "status", class: "ok-line" }, done));
      } catch (err) {
        if (!isAbort(err)) said.replaceChildren(errorLine(err));
      }
    });
  // Which alerts are mailed, each switched on its own.
  const kinds = h("fieldset", {}, h("legend", {}, "Mail me when"));
  for (const [kind, on] of Object.entries(v.alerts ?? {})) {
    const box2 = h("input", { type: "checkbox", name: `alert_${kind}`, id: `alert-${kind}`, checked: on });
    box2.addEventListener("change", async () => {
      try {
        const got = await api.call<{ on: boolean }>("PUT", `/alerts/${encodeURIComponent(kind)}`, { on: box2.checked }, ctx.signal);
        box2.checked = got.on;
        said.replaceChildren(h("p", { role: "status", class: "ok-line" }, "Saved."));
      } catch (err) {
        box2.checked = !box2.checked;
        if (!isAbort(err)) said.replaceChildren(errorLine(err));
      }
    });
    kinds.append(h("div", { class: "check" }, box2, h("label", { for: box2.id }, alertWords[kind] ?? kind)));
  }
  if (kinds.childElementCount > 1) box.append(kinds);
  box.append(f, h("div", { class: "actions" }, act("Send a test e-mail", "POST", "/email/test", "Sent."), act("Send a test alert", "POST", "/alerts/test", "Sent."), v.key_set ? act("Remove the e-mail settings", "DELETE", "/email", "Removed.") : null), said);

  const domains = h("ul", { class: "rows", "aria-label": "Sending domains" });
  const domSaid = h("div", { "aria-live": "polite" });
  const read = async () => {
    const list = await api.get<SendingDomain[] | { domains?: SendingDomain[] }>("/email/domains", ctx.signal);
    const all = Array.isArray(list) ? list : (list.domains ?? []);
    domains.replaceChildren(
      ...all.map((d) =>
        h(
          "li",
          {},
          h("strong", {}, d.name),
          d.state ? h("span", { class: "chip" }, d.state) : null,
          d.error ? errorLine(new ApiError(422, d.error)) : null,
          button(`Check ${d.name}`, async () => {
            try {
              await api.call("POST", `/email/domains/${encodeURIComponent(d.name)}/check`, undefined, ctx.signal);
              await read();
            } catch (err) {
              if (!isAbort(err)) domSaid.replaceChildren(errorLine(err));
            }
          }),
          button(`Remove ${d.name}`, async () => {
            try {
              await api.call("DELETE", `/email/domains/${encodeURIComponent(d.name)}`, undefined, ctx.signal);
              await read();
            } catch (err) {
              if (!isAbort(err)) domSaid.replaceChildren(errorLine(err));
            }
          }, "quiet"),
          d.records?.length
            ? h("ul", { class: "records", "aria-label": `Records for ${d.name}` }, d.records.map((r) => h("li", {}, h("code", {}, [r.type, r.name, r.value].filter(Boolean).join(" ")))))
            : null,
        ),
      ),
    );
    if (!all.length) domains.append(h("li", { class: "why" }, "No sending domains."));
  };
  try {
    await read();
  } catch (err) {
    if (isAbort(err)) throw err;
    domains.replaceChildren(h("li", {}, errorLine(err)));
  }
  const name = h("input", { type: "text", name: "sending_domain", autocomplete: "off", placeholder: "example.com" });
  const add = h("form", { "aria-label": "Add a sending domain" }, field("Domain", name), h("button", { type: "submit" }, "Add the domain"), domSaid);
  add.addEventListener("submit", async (e) => {
    e.preventDefault();
    try {
      await api.call("POST", "/email/domains", { name: name.value.trim() }, ctx.signal);
      name.value = "";
      domSaid.replaceChildren();
      await read();
    } catch (err) {
      if (!isAbort(err)) domSaid.replaceChildren(errorLine(err));
    }
  });
  box.append(h("h3", {}, "Sending domains"), domains, add);
}

interface Watch {
  on?: boolean;
  name?: string;
  last_checked?: string;
  problem?: { id: string; sentence: string };
  leftover?: boolean;
}

// A watcher in the Cloudflare account that e-mails when this computer stops
// answering.
async function watchSection(ctx: Ctx, box: HTMLElement): Promise<void> {
  const view = h("div", {});
  const said = h("div", { "aria-live": "polite" });
  const show = (w: Watch) =>
    view.replaceChildren(
      h("p", {}, w.on ? `On${w.name ? `: ${w.name}` : ""}.` : "Off.", w.last_checked ? ` Last check ${when(w.last_checked)}.` : ""),
      w.problem ? errorLine(new ApiError(422, w.problem)) : "",
      w.leftover ? h("p", { class: "why" }, "Parts of an earlier watcher are still in the Cloudflare account.") : "",
    );
  const w = await api.get<Watch>("/watch", ctx.signal);
  show(w);
  const turn = (label: string, method: string) =>
    button(label, async () => {
      try {
        const got = await api.call<Watch | null>(method, "/watch", undefined, ctx.signal);
        show(got && typeof got === "object" && "on" in got ? got : await api.get<Watch>("/watch", ctx.signal));
        said.replaceChildren();
      } catch (err) {
        if (!isAbort(err)) said.replaceChildren(errorLine(err));
      }
    });
  box.append(view, h("div", { class: "actions" }, turn("Turn the watcher on", "PUT"), turn("Turn the watcher off", "DELETE")), said);
}
