// The small rules the page applies before it asks the daemon.
import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../../src/api";
import { gitLinkProblem } from "../../src/git";
import { route } from "../../src/router";
import { isOnline, ticketIn } from "../../src/session";
import { undoAllowed } from "../../src/views/ai";
import { choiceOf, type OAuthRequest } from "../../src/views/connect";
import { appAddresses, computerState, findApp, type Project, type Status } from "../../src/state";
import { summary } from "../../src/views/apps";

describe("ticket fragment", () => {
  it.each([
    ["#t=" + "a".repeat(16), "a".repeat(16)],
    ["#t=" + "A-_9".repeat(32), "A-_9".repeat(32)],
    ["#t=" + "a".repeat(15), null],
    ["#t=" + "a".repeat(129), null],
    ["#t=" + "a".repeat(15) + "+", null],
    ["#t=" + "a".repeat(20) + "&x=1", null],
    ["#/t=" + "a".repeat(20), null],
    ["", null],
  ])("%s", (hash, want) => expect(ticketIn(hash)).toBe(want));
});

describe("online or local", () => {
  it.each([
    ["127.0.0.1", false],
    ["localhost", false],
    ["dash.example", true],
    ["127.0.0.2", true],
  ])("%s", (host, online) => expect(isOnline(host)).toBe(online));
});

describe("git link check", () => {
  const ok = "https://git.example/me/site.git";
  it.each([
    [ok, "", true],
    [ok, "main", true],
    ["http://git.example/me/site.git", "", false],
    ["https://git.example", "", false],
    ["https://git.example/", "", false],
    ["https://git.example/a b", "", false],
    ["https://git.example/" + "a".repeat(2030), "", false],
    [ok, "-x", false],
    [ok, "/main", false],
    [ok, "a..b", false],
    [ok, "main@{1}", false],
    [ok, "r".repeat(200), true],
    [ok, "r".repeat(201), false],
  ])("%s %s", (url, ref, good) => expect(gitLinkProblem(url, ref) === null).toBe(good));
});

describe("undo from the activity list", () => {
  it.each([
    ["/v1/projects/p1/online", true],
    ["/v1/projects/../tokens", false],
    ["/v2/projects", false],
    ["https://evil.example/v1/x", false],
    [undefined, false],
  ])("%s", (path, good) => expect(undoAllowed(path)).toBe(good));
});

describe("screens by fragment", () => {
  it.each([
    ["#/", { screen: "apps" }],
    ["", { screen: "apps" }],
    ["#/nowhere", { screen: "apps" }],
    ["#/welcome", { screen: "welcome" }],
    ["#/machines/health", { screen: "machines", health: true }],
    ["#/places", { screen: "settings", section: "places" }],
    ["#/approve/a1", { screen: "approve", id: "a1" }],
    ["#/authorize/r9", { screen: "authorize", id: "r9" }],
    ["#/p/app1", { screen: "app", app: "app1", tab: "overview" }],
    ["#/p/app1/publish", { screen: "app", app: "app1", tab: "publish" }],
    ["#/p/app1/backend/github", { screen: "app", app: "app1", tab: "backend", provider: "github" }],
    ["#/p/app1/logs/github", { screen: "apps" }],
    ["#/p/app1/other", { screen: "apps" }],
  ])("%s", (hash, want) => expect(route(hash)).toEqual(want));
});

describe("API errors", () => {
  it("carries the catalogued sentence and id, and the notice and exists fields", () => {
    const e = new ApiError(409, { id: "QV-BUILD-006", sentence: "The upload contained something.", exists: { project: "p" } });
    expect(e.catalogued).toEqual({ id: "QV-BUILD-006", sentence: "The upload contained something." });
    expect(e.message).toBe("The upload contained something.");
    expect(e.exists).toEqual({ project: "p" });
    const n = new ApiError(409, { notice_required: { version: 3 } });
    expect(n.catalogued).toBeNull();
    expect(n.noticeRequired).toEqual({ version: 3 });
    expect(new ApiError(500, "not json").catalogued).toBeNull();
  });

  it("a 401 means signed out only for a call made with the stored session", () => {
    const wrongToken = { id: "QV-TOKENS-001", sentence: "That access token is wrong or was revoked." };
    const pasted = new ApiError(401, wrongToken, false);
    expect([pasted.signedOut, pasted.line]).toEqual([false, wrongToken.sentence]);
    expect(new ApiError(401, wrongToken).signedOut).toBe(true);
    expect(new ApiError(403, wrongToken).signedOut).toBe(false);
  });
});

describe("the owner's answer to a connecting AI tool", () => {
  const req = (over: Partial<OAuthRequest>): OAuthRequest => ({ id: "oar_1", client_name: "Desk", scopes: ["read", "deploy"], expiries: ["1d", "7d"], ...over });
  it.each([
    ["a scope from the list", req({}), ["deploy", "7d", " desk ", [], false], { scope: "deploy", expires: "7d", name: "desk" }],
    ["apps of an app token", req({}), ["read", "1d", "d", ["a1", "a2"], false], { scope: "read", expires: "1d", name: "d", apps: ["a1", "a2"] }],
    // Under a full-control token no scope is chosen: it is sent empty.
    ["full control", req({ scopes: [] }), ["read", "1d", "d", [], true], { scope: "", expires: "1d", name: "d", full_control: true }],
  ] as [string, OAuthRequest, [string, string, string, string[], boolean], unknown][])("%s", (_, r, [scope, life, name, apps, full], want) =>
    expect(choiceOf(r, scope, life, name, apps, full)).toEqual(want),
  );
});

describe("the computer's card", () => {
  const st = (over: Partial<Status>): Status => ({ version: "1", projects: 0, ...over });
  const on = { on: true, reason: "" };
  const doorErr = { provider: "tailscale", state: "error", error: { id: "QV-FRONTDOOR-004", sentence: "Tailscale can't be reached." } };
  it.each([
    ["ready", st({ publishing: on }), false, [], { word: "Ready", why: "" }],
    ["the apps list failed", st({ publishing: { on: false, reason: "x" } }), true, [], { word: "Offline", why: "" }],
    ["publishing off, with its reason", st({ publishing: { on: false, reason: "Publishing: off." } }), false, [], { word: "Problem", why: "Publishing: off." }],
    ["no publishing record, self-test failed", st({ selftest: { ok: false } }), false, [], { word: "Problem", why: "The sandbox self-test failed." }],
    ["a publishing record wins over the self-test", st({ publishing: on, selftest: { ok: false } }), false, [], { word: "Ready", why: "" }],
    ["a front door in error", st({ publishing: on }), false, [{ provider: "cloudflare", state: "ready" }, doorErr], { word: "Problem", why: "Tailscale can't be reached." }],
    ["front doors without error", st({ publishing: on }), false, [{ provider: "tailscale", state: "starting" }], { word: "Ready", why: "" }],
  ] as [string, Status, boolean, never[], unknown][])("%s", (_, s, failed, doors, want) => expect(computerState(s, failed, doors)).toEqual(want));
});

describe("the apps summary", () => {
  const app = (over: Partial<Project>): Project => ({ id: "p", name: "a", state: "preview", ...over });
  const none = { online: 0, going: 0, running: 0, paused: 0, attention: 0 };
  it.each([
    ["a running preview is running", app({ preview_url: "http://127.0.0.1:47001" }), { ...none, running: 1 }],
    ["paused to make room", app({ state: "offline", paused_by: "shop" }), { ...none, paused: 1 }],
    ["public", app({ state: "public", address: "https://a.example" }), { ...none, online: 1 }],
    ["password", app({ state: "password", address: "https://a.example" }), { ...none, online: 1 }],
    ["taken offline", app({ state: "offline", taken_offline: true }), { ...none, attention: 1 }],
    ["a problem", app({ state: "problem", error: { id: "QV-START-001", sentence: "x" } }), { ...none, attention: 1 }],
    ["a preview with an error", app({ preview_url: "http://127.0.0.1:1", error: { id: "QV-FRONTDOOR-004", sentence: "x" } }), { ...none, attention: 1 }],
    ["a domain connecting", app({ preview_url: "http://127.0.0.1:1", domains: [{ name: "a.example", route_state: "connecting" }] }), { ...none, going: 1 }],
    ["never published", app({ state: "added" }), none],
  ] as [string, Project, unknown][])("%s", (_, p, want) => expect(summary([p])).toEqual(want));
});

describe("the signed-out line on the computer", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });
  const lost = "This page lost its connection to Quorvane. Run quorvane open in a terminal to open it again.";
  const used = "This link was used already: each link of quorvane open opens Quorvane once, within a minute. Run quorvane open in a terminal for a new one.";
  it.each([
    ["a ticket the daemon refused", () => new Response("", { status: 403 }), used],
    ["a redemption that failed otherwise", () => new Response("", { status: 500 }), lost],
    ["a daemon that can't be reached", () => Promise.reject(new TypeError("failed to fetch")), lost],
    ["no ticket at all", null, lost],
  ] as [string, (() => Response | Promise<Response>) | null, string][])("%s", async (_, answer, want) => {
    vi.stubGlobal("location", { hostname: "127.0.0.1", pathname: "/", search: "" });
    vi.stubGlobal("history", { replaceState: () => {} });
    vi.stubGlobal("fetch", async () => (answer ? answer() : new Response("", { status: 500 })));
    const session = await import("../../src/session");
    const api = await import("../../src/api");
    if (answer) expect(await session.redeem("a".repeat(43))).toBe(false);
    expect(api.signedOutLine()).toBe(want);
  });
});

describe("an app named in a link", () => {
  const app = (id: string, name: string): Project => ({ id, name, state: "public" });
  const list = [app("p1", "Shop"), app("p2", "blog"), app("p3", "Blog"), app("shop", "other")];
  it.each([
    ["by its id", "p1", ["p1"]],
    ["by its name, in any case", "SHOP", ["p1"]],
    ["an id wins over a name", "shop", ["shop"]],
    ["a name two apps carry", "blog", ["p2", "p3"]],
    ["no such app", "nothing", []],
    ["an id is matched exactly", "P1", []],
  ])("%s", (_, ref, want) => expect(findApp(list, ref).map((p) => p.id)).toEqual(want));
});

describe("where an app is served", () => {
  const app = (over: Partial<Project>): Project => ({ id: "p", name: "a", state: "public", ...over });
  const preview = "http://127.0.0.1:47001/";
  it.each([
    ["public, with its preview", app({ address: "https://a.tail1.ts.net/", preview_url: preview }),
      [["Live at", "https://a.tail1.ts.net/"], ["On this computer", preview]]],
    ["behind a password", app({ state: "password", address: "https://a.example/" }), [["Your app (with its password)", "https://a.example/"]]],
    ["only a preview", app({ state: "preview", preview_url: preview }), [["On this computer", preview]]],
    ["live own domains beside the address, each once", app({ address: "https://a.example/", domains: [
      { name: "a.example", route_state: "live", address: "https://a.example/" },
      { name: "b.example", route_state: "live", address: "https://b.example/" },
      { name: "c.example", route_state: "waiting", address: "https://c.example/" }] }),
      [["Live at", "https://a.example/"], ["Also at", "https://b.example/"]]],
    ["an address that is not a web address is not a link", app({ address: "javascript:alert(1)" }), []],
    ["nothing yet", app({ state: "added" }), []],
  ] as [string, Project, [string, string][]][])("%s", (_, p, want) => expect(appAddresses(p).map((a) => [a.label, a.url])).toEqual(want));
});
