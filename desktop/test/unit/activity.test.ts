// A row of "What AI tools did": what was done to which app, the token, the
// agent by its own word, and how it stands, in the command line's words.
import { describe, expect, it } from "vitest";
import { activityRow, type ActivityItem, type WaitingAsk } from "../../src/activity";

const t = "2026-12-31T10:00:00Z";
const agent = { name: "helper-bot", self_declared: true };

describe("activity rows", () => {
  it.each([
    ["a tool that is a verb", { time: t, agent, tool: "offline", method: "POST", route: "/v1/projects/p1/offline", project: "p1", name: "shop", result: "ok" },
      { what: "Took shop offline", token: "", agent: "helper-bot (says it is)", state: "" }],
    ["a tool that is no verb: the tool and the app", { time: t, agent, tool: "logs", project: "p1", name: "shop", result: "ok" },
      { what: "logs · shop", token: "", agent: "helper-bot (says it is)", state: "" }],
    ["a key set through a token, no tool", { time: t, token: "ci", method: "PUT", route: "/v1/projects/p1/keys/API_KEY", project: "p1", name: "shop", key: "API_KEY", result: "ok" },
      { what: "Set the key API_KEY on shop", token: "ci", agent: "", state: "" }],
    ["a key removed", { time: t, method: "DELETE", route: "/v1/projects/p1/keys/API_KEY", project: "p1", key: "API_KEY", result: "ok" },
      { what: "Removed the key API_KEY from p1", token: "", agent: "", state: "" }],
    ["a deleted app is named by its id", { time: t, agent, method: "DELETE", route: "/v1/projects/p1", project: "p1", result: "ok" },
      { what: "Deleted p1", token: "", agent: "helper-bot (says it is)", state: "" }],
    ["a delete that only asked for the owner's OK", { time: t, token: "d2", agent, tool: "delete", method: "DELETE", route: "/v1/projects/p3", project: "p3", name: "site-3", result: "asked" },
      { what: "Asked to delete site-3", token: "d2", agent: "helper-bot (says it is)", state: "asked for your OK" }],
    ["a delete that failed", { time: t, token: "d2", agent, tool: "delete", method: "DELETE", route: "/v1/projects/p3", project: "p3", name: "site-3", result: "error" },
      { what: "Deleted site-3", token: "d2", agent: "helper-bot (says it is)", state: "failed" }],
    ["another call that only asked", { time: t, token: "d2", method: "PUT", route: "/v1/projects/p1/domain", project: "p1", name: "shop", result: "asked" },
      { what: "Asked for your OK on shop", token: "d2", agent: "", state: "asked for your OK" }],
    ["a new app", { time: t, method: "POST", route: "/v1/projects", result: "ok" }, { what: "Published ", token: "", agent: "", state: "" }],
    ["a backup, failed", { time: t, method: "POST", route: "/v1/projects/p1/backups", project: "p1", name: "shop", result: "QV-BACKUP-001" },
      { what: "Backed up shop", token: "", agent: "", state: "failed" }],
    ["a call with no verb", { time: t, method: "PUT", route: "/v1/projects/p1/shield", project: "p1", name: "shop", result: "error" },
      { what: "PUT /v1/projects/p1/shield · shop", token: "", agent: "", state: "failed" }],
    ["a database stream", { time: t, method: "GET", route: "/v1/projects/p1/db/connect", project: "p1", name: "shop", result: "ok" },
      { what: "Connected to the database of shop", token: "", agent: "", state: "" }],
    ["a daemon's note", { time: t, line: "Paused to make room", project: "p1", name: "shop", result: "ok" },
      { what: "Paused to make room · shop", token: "", agent: "", state: "" }],
    ["an ask to delete, approved", { time: t, agent, action: "approved", asked: "delete", project: "p1", name: "shop", result: "ok" },
      { what: "Asked to delete shop", token: "", agent: "helper-bot (says it is)", state: "you said yes" }],
    ["an ask for a domain, expired", { time: t, action: "expired", asked: "domain", project: "p1", name: "shop" },
      { what: "Asked to put shop on a new domain name", token: "", agent: "", state: "ended unanswered" }],
    ["an ask of another kind, refused", { time: t, action: "refused", asked: "backend", project: "p1", name: "shop" },
      { what: "Asked for your OK on shop", token: "", agent: "", state: "you said no" }],
    ["an ask no longer waiting", { time: t, action: "requested", project: "p1", name: "shop" },
      { what: "Asked to make shop public", token: "", agent: "", state: "asked for your OK" }],
    ["control characters in names are dropped", { time: t, agent: { name: "bo\u001b[31mt\n" }, tool: "publish", project: "p1", name: "sh\u0007op", result: "ok" },
      { what: "Published shop", token: "", agent: "bo[31mt (says it is)", state: "" }],
  ] as [string, ActivityItem, unknown][])("%s", (_, item, want) => expect(activityRow(item)).toEqual(want));

  it("a request still waits only when an open ask matches its app and what it asked", () => {
    const item: ActivityItem = { time: t, action: "requested", asked: "delete", project: "p1", name: "shop" };
    const ask = (over: Partial<WaitingAsk>): WaitingAsk => ({ kind: "agent", state: "pending", project: "p1", action: "delete", ...over });
    expect(activityRow(item, [ask({})]).state).toBe("waiting for you");
    for (const other of [ask({ state: "approved" }), ask({ project: "p2" }), ask({ action: "make_public" })]) {
      expect(activityRow(item, [other]).state).toBe("asked for your OK");
    }
    // An empty "asked" is a request to make the app public.
    expect(activityRow({ ...item, asked: "" }, [ask({ action: "make_public" })]).state).toBe("waiting for you");
  });
});
