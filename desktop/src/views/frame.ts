// The frame: the side bar (a bottom bar on phones), the computer's card, and
// the screen the fragment names.
import { api, ApiError } from "../api";
import { dropSession, isOnline, PUT_OFF_KEY } from "../session";
import type { Project, Status } from "../state";
import { computerState, findApp, stateClass, stateWord, type Frontdoor } from "../state";
import { appPath, type Route } from "../router";
import { button, errorLine, h, isAbort } from "../ui";
import { appsScreen } from "./apps";
import { appScreen } from "./app";
import { aboutScreen, limitsScreen, welcomeScreen } from "./pages";
import { aiScreen, approveScreen } from "./ai";
import { settingsScreen } from "./settings";
import { consentScreen } from "./connect";
import { healthScreen, machinesScreen } from "./machines";

export interface Ctx {
  signal: AbortSignal;
  status: Status | null;
  projects: Project[] | null;
  // Agent requests waiting for an answer.
  pendingAgent: number;
  refresh: () => void;
}

let current: AbortController | null = null;

export function frame(root: HTMLElement, parse: () => Route): void {
  const nav = h("nav", { class: "side", "aria-label": "Main" });
  const main = h("main", { id: "main", tabindex: "-1" });
  root.replaceChildren(h("a", { class: "skip", href: "#main", onclick: skip }, "Skip to the screen"), nav, main);
  const render = () => void show(nav, main, parse());
  window.addEventListener("hashchange", render);
  render();
}

function skip(e: Event): void {
  e.preventDefault();
  document.getElementById("main")?.focus();
}

async function show(nav: HTMLElement, main: HTMLElement, r: Route): Promise<void> {
  current?.abort();
  const ac = new AbortController();
  current = ac;
  const ctx: Ctx = {
    signal: ac.signal,
    status: null,
    projects: null,
    pendingAgent: 0,
    refresh: () => void show(nav, main, r),
  };
  let listErr: unknown = null;
  const [st, list, asks, doors] = await Promise.allSettled([
    api.get<Status>("/status", ac.signal),
    api.get<{ projects: Project[] }>("/projects", ac.signal),
    api.get<{ kind?: string; state?: string }[]>("/approvals", ac.signal),
    api.get<{ frontdoors?: Frontdoor[] }>("/frontdoor", ac.signal),
  ]);
  if (ac.signal.aborted) return;
  // Signed out: one line says so, instead of every call's refusal.
  if (st.status === "rejected" && st.reason instanceof ApiError && st.reason.status === 401) {
    nav.replaceChildren(h("a", { class: "brand", href: "#/" }, "Quorvane"));
    main.replaceChildren(h("section", {}, errorLine(st.reason)));
    return;
  }
  if (st.status === "fulfilled") ctx.status = st.value;
  if (list.status === "fulfilled") ctx.projects = list.value.projects ?? [];
  else listErr = list.reason;
  const pendingAgent =
    asks.status === "fulfilled" && Array.isArray(asks.value)
      ? asks.value.filter((a) => a.kind === "agent" && (a.state ?? "pending") === "pending").length
      : 0;
  ctx.pendingAgent = pendingAgent;
  // A computer without front doors answers that route with a refusal: no door, no door in error.
  const doorList = doors.status === "fulfilled" ? (doors.value.frontdoors ?? []) : [];
  nav.replaceChildren(...sideBar(ctx, r, pendingAgent, computerState(ctx.status, listErr !== null, doorList)));

  // The first-run steps until the notice is accepted, unless put off.
  if (r.screen === "apps" && ctx.status && !welcomePutOff()) {
    try {
      const n = await api.get<{ accepted: boolean }>("/notice", ac.signal);
      if (!n.accepted) {
        location.replace("#/welcome");
        return;
      }
    } catch (e) {
      if (isAbort(e)) return;
    }
  }
  let screen: Node;
  try {
    screen = await screenFor(r, ctx, listErr);
  } catch (e) {
    if (isAbort(e)) return;
    screen = h("section", {}, errorLine(e));
  }
  if (ac.signal.aborted) return;
  main.replaceChildren(screen);
  // A new screen starts at its top, or at the section its fragment names.
  const section = r.screen === "settings" && r.section ? document.getElementById(r.section) : null;
  if (section) section.scrollIntoView();
  else window.scrollTo(0, 0);
}

function welcomePutOff(): boolean {
  try {
    return sessionStorage.getItem(PUT_OFF_KEY) === "1";
  } catch {
    return false;
  }
}

async function screenFor(r: Route, ctx: Ctx, listErr: unknown): Promise<Node> {
  switch (r.screen) {
    case "apps":
      return listErr ? h("section", {}, h("h1", {}, "Apps"), errorLine(listErr)) : appsScreen(ctx);
    case "app":
      return appScreen(ctx, r);
    case "welcome":
      return welcomeScreen(ctx);
    case "about":
      return aboutScreen(ctx);
    case "limits":
      return limitsScreen();
    case "ai":
    case "approvals":
      return aiScreen(ctx);
    case "machines":
      return r.health ? healthScreen(ctx) : machinesScreen(ctx);
    case "settings":
      return settingsScreen(ctx);
    case "approve":
      return approveScreen(ctx, r.id);
    case "authorize":
      return consentScreen(ctx.signal, r.id, api);
  }
}

function sideBar(ctx: Ctx, r: Route, pendingAgent: number, state: ReturnType<typeof computerState>): Node[] {
  const here = (screen: string) => (r.screen === screen ? "page" : undefined);
  const count = ctx.projects ? String(ctx.projects.length) : "";
  const links = h(
    "ul",
    { class: "nav-links" },
    h("li", {}, h("a", { href: "#/", "aria-current": here("apps") }, "Apps", count && h("span", { class: "count" }, count))),
    h(
      "li",
      {},
      h(
        "a",
        { href: "#/ai", "aria-current": r.screen === "ai" || r.screen === "approvals" ? "page" : undefined },
        "AI tools",
        pendingAgent > 0 && h("span", { class: "count" }, String(pendingAgent)),
      ),
    ),
    h("li", {}, h("a", { href: "#/machines", "aria-current": here("machines") }, "Machines")),
    h("li", {}, h("a", { href: "#/settings", "aria-current": here("settings") }, "Settings")),
  );
  const { shown, all } = sideApps(ctx.projects ?? []);
  // A link may name the open app by its name as well as by its id.
  const open = r.screen === "app" ? findApp(ctx.projects ?? [], r.app) : [];
  const apps = h(
    "ul",
    { class: "nav-apps", "aria-label": "Your apps" },
    shown.map((p) =>
      h(
        "li",
        {},
        h(
          "a",
          { href: appPath(p.id), "aria-current": open.length === 1 && open[0].id === p.id ? "page" : undefined },
          h("span", { class: `dot ${stateClass(stateWord(p))}`, "aria-hidden": "true" }),
          p.name,
        ),
      ),
    ),
    all && h("li", {}, h("a", { href: "#/" }, all)),
  );
  const out: Node[] = [h("a", { class: "brand", href: "#/" }, "Quorvane"), links, apps, computerCard(ctx, state)];
  if (isOnline()) {
    out.push(
      button(
        "Sign out",
        () => {
          dropSession();
          location.assign("/");
        },
        "quiet sign-out",
      ),
    );
  }
  return out;
}

// The apps the side bar has room for, and past them the words of the link
// to the list of them all (null when every app fits).
export function sideApps(projects: Project[], room = 8): { shown: Project[]; all: string | null } {
  return { shown: projects.slice(0, room), all: projects.length > room ? `All ${projects.length} apps` : null };
}

function computerCard(ctx: Ctx, state: ReturnType<typeof computerState>): Node {
  const st = ctx.status;
  const { word, why } = state;
  const card = h(
    "div",
    { class: "computer" },
    h("strong", {}, st?.host?.name || "This computer"),
    " ",
    h("span", { class: `chip ${word === "Ready" ? "ok" : word === "Offline" ? "idle" : "bad"}` }, word),
    why && h("p", { class: "why" }, why),
  );
  if (st?.tokens_revoked) {
    const line = h(
      "p",
      { class: "why" },
      "Access tokens were revoked when this computer updated. ",
      button("Dismiss", async () => {
        try {
          await api.call("POST", "/tokens/revoked/dismiss");
          line.remove();
        } catch (e) {
          line.replaceChildren(errorLine(e));
        }
      }),
    );
    card.append(line);
  }
  return card;
}
