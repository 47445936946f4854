// The screen comes from the fragment alone, so a reload keeps it.

export type Route =
  | { screen: "apps" }
  | { screen: "welcome" }
  | { screen: "limits" }
  | { screen: "about" }
  | { screen: "machines"; health: boolean }
  | { screen: "ai" }
  | { screen: "approvals" }
  | { screen: "approve"; id: string }
  | { screen: "authorize"; id: string }
  | { screen: "settings"; section: "" | "places" | "bring-back" }
  | { screen: "app"; app: string; tab: AppTab; provider?: "google" | "github" };

export type AppTab = "overview" | "publish" | "logs" | "backups" | "backend" | "settings";

export function route(hash = location.hash): Route {
  const f = hash.startsWith("#") ? hash.slice(1) : hash;
  const fixed: Record<string, Route> = {
    "/": { screen: "apps" },
    "/welcome": { screen: "welcome" },
    "/limits": { screen: "limits" },
    "/about": { screen: "about" },
    "/machines": { screen: "machines", health: false },
    "/machines/health": { screen: "machines", health: true },
    "/ai": { screen: "ai" },
    "/approvals": { screen: "approvals" },
    "/settings": { screen: "settings", section: "" },
    "/places": { screen: "settings", section: "places" },
    "/bring-back": { screen: "settings", section: "bring-back" },
  };
  if (fixed[f]) return fixed[f];
  let m = /^\/approve\/([^/]+)$/.exec(f);
  if (m) return { screen: "approve", id: decodeURIComponent(m[1]) };
  m = /^\/authorize\/([^/]+)$/.exec(f);
  if (m) return { screen: "authorize", id: decodeURIComponent(m[1]) };
  m = /^\/p\/([^/]+)(?:\/(publish|logs|backups|backend|settings))?(?:\/(google|github))?$/.exec(f);
  if (m && (!m[3] || m[2] === "backend")) {
    const r: Route = { screen: "app", app: decodeURIComponent(m[1]), tab: (m[2] as AppTab) ?? "overview" };
    if (m[3]) r.provider = m[3] as "google" | "github";
    return r;
  }
  return { screen: "apps" };
}

export function appPath(app: string, tab: AppTab = "overview"): string {
  return `#/p/${encodeURIComponent(app)}${tab === "overview" ? "" : "/" + tab}`;
}
