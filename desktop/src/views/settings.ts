// Settings: backups and places, bringing apps back, the size of new apps,
// alerts, and "Open from anywhere" (at the computer only).
import { api, ApiError } from "../api";
import { isOnline } from "../session";
import { button, errorLine, field, h, isAbort } from "../ui";
import type { Ctx } from "./frame";

interface Place {
  id: string;
  kind?: string;
  label?: string;
  path?: string;
  state?: string;
  free_bytes?: number;
}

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
            !online && p.kind !== "computer"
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

  if (!online) out.append(await openFromAnywhere(ctx));
  out.append(h("p", { class: "why" }, "E-mail, sending domains and watching from outside are not in this dashboard yet."));

  return out;
}

interface Remote {
  on?: boolean;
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
      h("p", {}, r.on ? "On" : "Off", r.username ? ` · user name ${r.username}` : ""),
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
