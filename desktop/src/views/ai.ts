// AI tools: agent requests, what agents did (with undo), and access tokens.
import { api } from "../api";
import { activityRow, type ActivityItem, type WaitingAsk } from "../activity";
import { isOnline } from "../session";
import { button, errorLine, field, h, isAbort, when } from "../ui";
import type { Ctx } from "./frame";

interface Ask extends WaitingAsk {
  id: string;
  summary?: string;
  created_at?: string;
}

// Only a path into the API, with no way to climb out of it, is replayed.
export function undoAllowed(path: unknown): path is string {
  return typeof path === "string" && path.startsWith("/v1/") && !path.includes("..");
}

export async function aiScreen(ctx: Ctx): Promise<Node> {
  const out = h("section", { class: "ai", "aria-labelledby": "ai-h" }, h("h1", { id: "ai-h" }, "AI tools"));
  const said = h("div", { "aria-live": "polite" });
  out.append(said);

  const asks = h("ul", { class: "rows", "aria-label": "Agent requests" });
  // The feed marks an agent's request still waiting from this list.
  let waiting: Ask[] = [];
  try {
    const list = (await api.get<Ask[]>("/approvals", ctx.signal)).filter((a) => a.kind === "agent");
    waiting = list;
    for (const a of list) {
      const pending = (a.state ?? "pending") === "pending";
      const answer = (word: "approve" | "refuse") =>
        button(word === "approve" ? "Approve" : "Refuse", async () => {
          try {
            await api.call("POST", `/approvals/${encodeURIComponent(a.id)}/${word}`, undefined, ctx.signal);
            ctx.refresh();
          } catch (e) {
            if (!isAbort(e)) said.replaceChildren(errorLine(e));
          }
        }, word === "approve" ? "primary" : "");
      asks.append(h("li", {}, a.summary ?? a.id, " ", h("small", {}, a.state ?? ""), pending ? [" ", answer("approve"), " ", answer("refuse")] : null));
    }
    if (!list.length) asks.append(h("li", { class: "why" }, "No requests from AI tools."));
  } catch (e) {
    if (isAbort(e)) throw e;
    asks.append(h("li", {}, errorLine(e)));
  }
  out.append(h("h2", {}, "Requests"), asks);

  const acts = h("ul", { class: "rows", "aria-label": "What AI tools did" });
  try {
    const a = await api.get<{ activity: ActivityItem[] }>("/activity", ctx.signal);
    for (const x of a.activity ?? []) {
      const u = x.undo;
      const row = activityRow(x, waiting);
      acts.append(
        h(
          "li",
          { class: "act" },
          h("span", { class: "what" }, row.what),
          h("small", {}, [when(x.time), row.token && `token ${row.token}`, row.agent, row.state].filter(Boolean).join(" · ")),
          u && undoAllowed(u.path)
            ? button(u.label || "Undo", async () => {
                try {
                  await api.call(u.method ?? "POST", u.path!.slice(3), u.body, ctx.signal);
                  ctx.refresh();
                } catch (e) {
                  if (!isAbort(e)) said.replaceChildren(errorLine(e));
                }
              }, "quiet")
            : null,
        ),
      );
    }
    if (!(a.activity ?? []).length) acts.append(h("li", { class: "why" }, "Nothing yet."));
  } catch (e) {
    if (isAbort(e)) throw e;
    acts.append(h("li", {}, errorLine(e)));
  }
  out.append(h("h2", {}, "What AI tools did"), acts);

  if (!isOnline()) {
    const pre = h("pre", { class: "log", tabindex: "0", "aria-label": "Prompt to connect an AI tool" });
    try {
      const p = await api.get<{ prompt?: string; text?: string }>("/agents/prompt", ctx.signal);
      pre.textContent = p.prompt ?? p.text ?? JSON.stringify(p);
      out.append(h("h2", {}, "Connect an AI tool on this computer"), pre);
    } catch (e) {
      if (isAbort(e)) throw e;
      out.append(h("h2", {}, "Connect an AI tool on this computer"), errorLine(e));
    }
  }

  const toks = h("ul", { class: "rows", "aria-label": "Access tokens" });
  try {
    const t = await api.get<{ tokens: { name: string; kind?: string; scope?: string; expires?: string }[] }>("/tokens", ctx.signal);
    for (const x of t.tokens ?? []) {
      toks.append(
        h("li", {}, h("code", {}, x.name), " ", h("small", {}, [x.kind, x.scope, x.expires && `until ${when(x.expires)}`].filter(Boolean).join(" · ")), " ", button(`Revoke ${x.name}`, async () => {
          try {
            await api.call("DELETE", `/tokens/${encodeURIComponent(x.name)}`, undefined, ctx.signal);
            ctx.refresh();
          } catch (e) {
            if (!isAbort(e)) said.replaceChildren(errorLine(e));
          }
        }, "quiet")),
      );
    }
    if (!(t.tokens ?? []).length) toks.append(h("li", { class: "why" }, "No access tokens."));
  } catch (e) {
    if (isAbort(e)) throw e;
    toks.append(h("li", {}, errorLine(e)));
  }
  out.append(h("h2", {}, "Access tokens"), toks, makeToken(ctx, toks));
  return out;
}

interface Made {
  name: string;
  token: string;
  address?: string;
  mcp_address?: string;
}

// Making a token: its kind, apps, limits, scope, lifetime and ask-first.
// The token text is shown once, here, and never again.
function makeToken(ctx: Ctx, list: HTMLElement): HTMLElement {
  const name = h("input", { type: "text", name: "token_name", autocomplete: "off" });
  const kind = h(
    "select",
    { name: "kind" },
    h("option", { value: "machine" }, "Server token (read, deploy or admin)"),
    h("option", { value: "app" }, "Limited to some apps"),
    h("option", { value: "codev" }, "Co-developer (only the apps it makes)"),
    h("option", { value: "master" }, "Full control"),
  );
  const scope = h("select", { name: "scope" });
  const apps = h("fieldset", { class: "apps-pick" }, h("legend", {}, "Apps it may reach"));
  for (const p of ctx.projects ?? []) {
    const c = h("input", { type: "checkbox", name: "apps", value: p.id, id: `tok-app-${p.id}` });
    apps.append(h("div", { class: "check" }, c, h("label", { for: c.id }, p.name)));
  }
  const maxApps = h("input", { type: "number", min: "0", step: "1", name: "max_apps", value: "3" });
  const maxMem = h("input", { type: "number", min: "0", step: "1", name: "max_memory_mb", value: "2048" });
  const limits = h("div", {}, field("At most this many apps", maxApps), field("At most this much memory in all (MB)", maxMem));
  const life = h("select", { name: "expires" }, ["1d", "7d", "30d", "90d", "never"].map((v) => h("option", { value: v }, v === "never" ? "Never ends" : v.replace("d", v === "1d" ? " day" : " days"))));
  const ask = h("input", { type: "checkbox", name: "ask_first", id: "tok-ask" });
  const said = h("div", { "aria-live": "polite" });
  const scopes: Record<string, [string, string][]> = {
    machine: [["read", "Read"], ["deploy", "Deploy"], ["admin", "Admin"]],
    app: [["read", "Read"], ["full", "Full"]],
    codev: [["full", "Full"], ["read", "Read"]],
    master: [],
  };
  const sync = () => {
    scope.replaceChildren(...scopes[kind.value].map(([v, l]) => h("option", { value: v }, l)));
    scope.disabled = kind.value === "master";
    apps.hidden = kind.value !== "app";
    limits.hidden = kind.value !== "codev";
    life.value = kind.value === "master" ? "30d" : "90d";
  };
  kind.addEventListener("change", sync);
  sync();
  const f = h(
    "form",
    { "aria-label": "Make an access token" },
    h("h3", {}, "Make an access token"),
    field("Name", name),
    field("Kind", kind),
    field("Scope", scope),
    apps,
    limits,
    field("Lifetime", life),
    h("div", { class: "check" }, ask, h("label", { for: ask.id }, "Ask me first before an AI tool using it changes anything")),
    h("button", { type: "submit", class: "primary" }, "Make the token"),
    said,
  );
  f.addEventListener("submit", async (e) => {
    e.preventDefault();
    const body: Record<string, unknown> = { name: name.value.trim(), kind: kind.value, expires: life.value, ask_first: ask.checked };
    if (kind.value !== "master") body.scope = scope.value;
    if (kind.value === "app") body.apps = [...apps.querySelectorAll<HTMLInputElement>("input:checked")].map((c) => c.value);
    if (kind.value === "codev") {
      body.max_apps = Number(maxApps.value);
      body.max_memory_mb = Number(maxMem.value);
    }
    try {
      const made = await api.call<Made>("POST", "/tokens", body, ctx.signal);
      showOnce(said, made, ctx);
      name.value = "";
      list.append(h("li", {}, h("code", {}, made.name), " ", h("small", {}, "new")));
    } catch (err) {
      if (!isAbort(err)) said.replaceChildren(errorLine(err));
    }
  });
  return f;
}

function showOnce(box: HTMLElement, made: Made, ctx: Ctx): void {
  const lines = h("div", {});
  const fill = (address: string, mcp: string) => {
    lines.replaceChildren(
      h("p", {}, "On another computer:"),
      h("pre", { class: "log", tabindex: "0", "aria-label": "Command lines" }, `quorvane remote add <name> ${address || "<this computer's online address>"}\n# paste the token when asked`),
      h("p", {}, "For an AI tool, the MCP address: ", h("code", {}, mcp || "(known once the online address is on)")),
    );
  };
  fill(made.address ?? "", made.mcp_address ?? "");
  box.replaceChildren(
    h("div", { class: "notice", role: "status" }, h("p", {}, "Your new token, shown only this once:"), h("p", {}, h("code", { class: "key", "data-token": "" }, made.token)), lines),
  );
  if (made.address) return;
  // The online address may come up a little after the first token.
  void (async () => {
    for (let i = 0; i < 20 && !ctx.signal.aborted; i++) {
      await new Promise((r) => setTimeout(r, 3000));
      try {
        const t = await api.get<{ address?: string; mcp_address?: string }>("/tokens", ctx.signal);
        if (t.address) {
          fill(t.address, t.mcp_address ?? "");
          return;
        }
      } catch {
        // try again on the next round
      }
    }
  })();
}

// #/approve/<id>: one agent request, to approve or refuse.
export async function approveScreen(ctx: Ctx, id: string): Promise<Node> {
  const out = h("section", { "aria-labelledby": "ap-h" }, h("h1", { id: "ap-h" }, "An AI tool asks"));
  const a = await api.get<Ask & { detail?: string }>(`/approvals/${encodeURIComponent(id)}`, ctx.signal);
  const said = h("div", { "aria-live": "polite" });
  const answer = (word: "approve" | "refuse") =>
    button(word === "approve" ? "Approve" : "Refuse", async () => {
      try {
        await api.call("POST", `/approvals/${encodeURIComponent(id)}/${word}`, undefined, ctx.signal);
        ctx.refresh();
      } catch (e) {
        if (!isAbort(e)) said.replaceChildren(errorLine(e));
      }
    }, word === "approve" ? "primary" : "");
  out.append(h("p", {}, a.summary ?? a.id), a.detail ? h("p", { class: "why" }, a.detail) : "", h("p", {}, "State: ", a.state ?? "pending"));
  if ((a.state ?? "pending") === "pending") out.append(h("div", { class: "actions" }, answer("approve"), " ", answer("refuse")));
  out.append(said);
  return out;
}
