// The first-run steps, what the product can't do, and about.
import { api } from "../api";
import { PUT_OFF_KEY } from "../session";
import { button, errorLine, h, isAbort } from "../ui";
import type { Ctx } from "./frame";

interface Notice {
  version: number;
  text: string;
  accepted: boolean;
  accepted_at?: string;
}

function noticeBlock(n: Notice): Node {
  return h("blockquote", { class: "notice" }, n.text);
}

export async function welcomeScreen(ctx: Ctx): Promise<Node> {
  const n = await api.get<Notice>("/notice", ctx.signal);
  const said = h("div", { "aria-live": "polite" });
  const out = h("section", { class: "welcome", "aria-labelledby": "w-h" }, h("h1", { id: "w-h" }, "Welcome to Quorvane"));
  if (n.accepted) {
    out.append(h("p", {}, "You have read the notice. ", h("a", { href: "#/" }, "Go to your apps")));
    return out;
  }
  out.append(
    h("p", {}, "Quorvane publishes apps from this computer. Read this first:"),
    noticeBlock(n),
    h(
      "div",
      { class: "actions" },
      button(
        "I understand",
        async () => {
          try {
            await api.call("POST", "/notice", { version: n.version, via: "desktop" }, ctx.signal);
            location.assign("#/");
          } catch (e) {
            if (!isAbort(e)) said.replaceChildren(errorLine(e));
          }
        },
        "primary",
      ),
      " ",
      button("Later", () => {
        try {
          sessionStorage.setItem(PUT_OFF_KEY, "1");
        } catch {
          // without storage the steps come back on the next visit to the list
        }
        location.assign("#/");
      }),
      " ",
      h("a", { href: "#/limits" }, "What Quorvane can't do"),
    ),
    said,
  );
  return out;
}

export async function aboutScreen(ctx: Ctx): Promise<Node> {
  const n = await api.get<Notice>("/notice", ctx.signal);
  return h(
    "section",
    { "aria-labelledby": "a-h" },
    h("h1", { id: "a-h" }, "About Quorvane"),
    h("p", {}, "Version ", h("strong", {}, ctx.status?.version ?? "unknown")),
    h("h2", {}, "The notice"),
    noticeBlock(n),
    h("p", { class: "why" }, n.accepted ? "Accepted." : "Not accepted yet."),
  );
}

export function limitsScreen(): Node {
  return h(
    "section",
    { "aria-labelledby": "l-h" },
    h("h1", { id: "l-h" }, "What Quorvane can't do"),
    h(
      "ul",
      {},
      h("li", {}, "Your apps are online only while this computer is on and connected."),
      h("li", {}, "It serves apps from one computer: a busy app is limited by this computer's processors, memory and connection."),
      h("li", {}, "No sandbox is perfect; an app that is broken into can still misuse what it was given."),
      h("li", {}, "A public address needs a front door (Tailscale or Cloudflare) that you sign in to."),
    ),
    h("p", {}, h("a", { href: "#/" }, "Back to your apps")),
  );
}
