// AI tools: agent requests, what agents did (with undo), and access tokens.
import { api } from "../api";
import { isOnline } from "../session";
import { button, errorLine, h, isAbort, when } from "../ui";
import type { Ctx } from "./frame";

interface Ask {
  id: string;
  kind?: string;
  state?: string;
  summary?: string;
  created_at?: string;
}
interface Activity {
  time?: string;
  summary?: string;
  text?: string;
  undo?: { method?: string; path?: string; body?: unknown };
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
  try {
    const list = (await api.get<Ask[]>("/approvals", ctx.signal)).filter((a) => a.kind === "agent");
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
    const a = await api.get<{ activity: Activity[] }>("/activity", ctx.signal);
    for (const x of a.activity ?? []) {
      const u = x.undo;
      acts.append(
        h(
          "li",
          {},
          x.summary ?? x.text ?? "",
          " ",
          h("small", {}, when(x.time)),
          u && undoAllowed(u.path)
            ? [
                " ",
                button("Undo", async () => {
                  try {
                    await api.call(u.method ?? "POST", u.path!.slice(3), u.body, ctx.signal);
                    ctx.refresh();
                  } catch (e) {
                    if (!isAbort(e)) said.replaceChildren(errorLine(e));
                  }
                }),
              ]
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
  out.append(h("h2", {}, "Access tokens"), toks);
  return out;
}
