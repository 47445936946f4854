// The apps list: a summary, pending agent requests, the rows, and the ways
// to add an app (drop or choose files, a folder or a zip, a git link, empty).
import { api } from "../api";
import { gitLinkProblem } from "../git";
import { appPath } from "../router";
import { stateClass, stateWord, type Project } from "../state";
import { errorLine, field, h } from "../ui";
import type { Ctx } from "./frame";
import { entriesFromDrop, entriesFromFiles, Flow } from "./publish";

// The apps list's counts, in the classes of `quorvane status`: paused only
// when another app's "make room" paused it; a preview that runs on this
// computer is running, not paused; an app never published is in none.
export function summary(list: Project[]): { online: number; going: number; running: number; paused: number; attention: number } {
  const s = { online: 0, going: 0, running: 0, paused: 0, attention: 0 };
  for (const p of list) {
    if (p.paused_by) s.paused++;
    else if (p.state === "public" || p.state === "password") s.online++;
    else if (p.state === "problem" || p.state === "offline" || p.error) s.attention++;
    else if (!p.address && (p.domains ?? []).some((d) => d.route_state === "connecting")) s.going++;
    else if (p.state === "preview" && p.preview_url) s.running++;
  }
  return s;
}

export async function appsScreen(ctx: Ctx): Promise<Node> {
  const list = ctx.projects ?? [];
  const s = summary(list);
  const out = h("section", { class: "apps", "aria-labelledby": "apps-h" }, h("h1", { id: "apps-h" }, "Apps"));
  out.append(
    h(
      "ul",
      { class: "summary", "aria-label": "Summary" },
      h("li", {}, h("strong", {}, String(s.online)), " online"),
      h("li", {}, h("strong", {}, String(s.going)), " going online"),
      h("li", {}, h("strong", {}, String(s.running)), " running on this computer only"),
      h("li", {}, h("strong", {}, String(s.paused)), " paused"),
      h("li", {}, h("strong", {}, String(s.attention)), " need attention"),
    ),
  );
  // The room for more apps is this computer's card among the machines; while
  // that list can't be read the summary goes without it.
  try {
    const m = await api.get<{ this?: { apps_fit?: number } }>("/machines", ctx.signal);
    const fit = m.this?.apps_fit;
    if (typeof fit === "number") out.querySelector(".summary")!.append(h("li", {}, h("strong", {}, String(fit)), " more apps fit"));
  } catch (e) {
    if (e instanceof DOMException && e.name === "AbortError") throw e;
  }
  if (ctx.pendingAgent > 0) {
    out.append(
      h(
        "p",
        { class: "notice", role: "status" },
        ctx.pendingAgent === 1 ? "An AI tool is waiting for your answer. " : `${ctx.pendingAgent} AI tool requests are waiting for your answer. `,
        h("a", { href: "#/approvals" }, "Answer"),
      ),
    );
  }
  if (list.length === 0) out.append(h("p", { class: "why" }, "No apps yet. Publish a folder below to add your first."));
  else {
    const rows = h("ul", { class: "rows", "aria-label": "Apps" });
    for (const p of list) {
      const addr = p.address || p.preview_url || "";
      rows.append(
        h(
          "li",
          {},
          h("a", { href: appPath(p.id), class: "row" }, h("span", { class: `dot ${stateClass(stateWord(p))}`, "aria-hidden": "true" }), h("strong", {}, p.name), h("span", { class: "chip" }, stateWord(p)), h("span", { class: "addr" }, addr), p.made_by ? h("span", { class: "why" }, `by ${p.made_by}`) : null),
        ),
      );
    }
    out.append(rows);
  }
  out.append(addPanel(ctx));
  return out;
}

function addPanel(ctx: Ctx): Node {
  const talk = h("div", { class: "flow", "aria-live": "polite" });
  const flow = new Flow(talk, ctx);
  const folder = h("input", { type: "file", webkitdirectory: true, multiple: true, class: "visually-hidden", id: "pick-folder" });
  const files = h("input", { type: "file", multiple: true, class: "visually-hidden", id: "pick-files" });
  folder.addEventListener("change", () => folder.files && void flow.fromEntries(entriesFromFiles(folder.files)));
  files.addEventListener("change", () => files.files && void flow.fromEntries(entriesFromFiles(files.files)));
  const drop = h(
    "div",
    { class: "drop" },
    h("p", {}, "Drop a folder, a page or a zip here, or"),
    h("label", { for: "pick-folder", class: "btn primary", tabindex: "0", role: "button" }, "Choose a folder"),
    " ",
    h("label", { for: "pick-files", class: "btn", tabindex: "0", role: "button" }, "Choose files or a zip"),
    folder,
    files,
  );
  // Labels that act as buttons answer the keyboard as buttons do.
  for (const l of drop.querySelectorAll<HTMLLabelElement>("label.btn")) {
    l.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        document.getElementById(l.htmlFor)?.click();
      }
    });
  }
  drop.addEventListener("dragover", (e) => {
    e.preventDefault();
    drop.classList.add("over");
  });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (e) => {
    e.preventDefault();
    drop.classList.remove("over");
    const items = e.dataTransfer?.items;
    if (!items) return;
    void entriesFromDrop(items).then(
      (entries) => flow.fromEntries(entries),
      (err) => flow.say(errorLine(err)),
    );
  });

  const url = h("input", { type: "url", name: "git_url", placeholder: "https://…", autocomplete: "off" });
  const ref = h("input", { type: "text", name: "ref", placeholder: "main", autocomplete: "off" });
  const git = h(
    "form",
    { class: "git", "aria-label": "Publish from a git link" },
    field("Git link", url),
    field("Branch or tag (optional)", ref),
    h("button", { type: "submit" }, "Publish from git"),
  );
  git.addEventListener("submit", (e) => {
    e.preventDefault();
    const u = url.value.trim();
    const r = ref.value.trim();
    const problem = gitLinkProblem(u, r);
    if (problem) {
      flow.say(h("p", { class: "error", role: "alert" }, problem));
      return;
    }
    void flow.add(r ? { git_url: u, ref: r } : { git_url: u });
  });

  const name = h("input", { type: "text", name: "name", autocomplete: "off" });
  const empty = h("form", { class: "empty", "aria-label": "New app" }, field("Name of a new, empty app", name), h("button", { type: "submit" }, "New app"));
  empty.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (!name.value.trim()) return;
    try {
      const p = await api.call<Project>("POST", "/projects", { name: name.value.trim(), empty: true }, ctx.signal);
      location.assign(appPath(p.id));
    } catch (err) {
      flow.say(errorLine(err));
    }
  });
  return h("section", { class: "add", "aria-labelledby": "add-h" }, h("h2", { id: "add-h" }, "Publish"), drop, git, empty, talk);
}

