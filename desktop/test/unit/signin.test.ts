// The first-time Tailscale sign-in as the publish progress follows it: the
// door's events and its list of front doors.
import { describe, expect, it } from "vitest";
import type { DaemonEvent } from "../../src/events";
import { signInAfter, signInFromDoors, signInWords, type DoorSignIn } from "../../src/views/publish";

const login = "https://login.tailscale.com/a/qv-first";
const action = (url: string, step = "signing-in", provider = "tailscale"): DaemonEvent => ({ type: "frontdoor_action", provider, step, url });
const ready: DaemonEvent = { type: "frontdoor_ready", provider: "tailscale" };
const failed: DaemonEvent = {
  type: "frontdoor_error",
  provider: "tailscale",
  error: { id: "QV-FRONTDOOR-004", sentence: "Tailscale couldn't be reached from this computer." },
};
const asked: DoorSignIn = { step: "signing-in", url: login, done: false };

const after = (events: DaemonEvent[]) => events.reduce<DoorSignIn | null>((s, e) => signInAfter(s, e), null);

describe("sign-in from the door's events", () => {
  it.each<[string, DaemonEvent[], DoorSignIn | null]>([
    ["the door asks for a sign-in", [action(login)], asked],
    ["then it is ready", [action(login), ready], { ...asked, done: true }],
    ["a second address replaces the first", [action(login), action("https://login.tailscale.com/a/qv-second", "enabling-https")], { step: "enabling-https", url: "https://login.tailscale.com/a/qv-second", done: false }],
    ["the door's error after the step", [action(login), failed], { ...asked, error: { id: "QV-FRONTDOOR-004", sentence: "Tailscale couldn't be reached from this computer." } }],
    ["ready with no step shown", [ready], null],
    ["an error with no step shown is the job's to say", [failed], null],
    ["another door's ready", [action(login), { type: "frontdoor_ready", provider: "cloudflare" }], asked],
    ["an action of another provider", [action(login, "signing-in", "cloudflare")], null],
    ["an address that is not https is no link", [action("javascript:alert(1)"), action("http://login.example/a")], null],
    ["the app's own events", [action(login), { type: "project_progress", provider: "tailscale", step: "going-online" }], asked],
  ])("%s", (_, events, want) => expect(after(events)).toEqual(want));
});

describe("sign-in from the list of front doors", () => {
  const waitingDoor = { provider: "tailscale", state: "signing-in", action: { step: "signing-in", url: login } };
  it.each<[string, DoorSignIn | null, unknown[], DoorSignIn | null]>([
    ["a step asked for before the screen opened", null, [{ provider: "cloudflare", state: "ready" }, waitingDoor], asked],
    ["the same step again changes nothing", asked, [waitingDoor], asked],
    ["signed in since", asked, [{ provider: "tailscale", state: "ready" }], { ...asked, done: true }],
    ["a ready door and no step shown", null, [{ provider: "tailscale", state: "ready" }], null],
    ["no Tailscale door", asked, [{ provider: "lan", state: "ready" }], asked],
    ["an action without an https address", null, [{ provider: "tailscale", state: "signing-in", action: { step: "signing-in", url: "file:///etc/passwd" } }], null],
  ])("%s", (_, now, doors, want) => expect(signInFromDoors(now, doors as Parameters<typeof signInFromDoors>[1])).toEqual(want));

  it("keeps the same reading when nothing changed, so the box is not drawn again", () => {
    expect(signInFromDoors(asked, [waitingDoor])).toBe(asked);
  });
});

describe("the link's words", () => {
  it.each([
    ["signing-in", "Sign in to Tailscale"],
    ["enabling-https", "Allow secure addresses"],
    ["enabling-funnel", "Allow public sharing"],
    ["", "Continue in your browser"],
  ])("%s", (step, words) => expect(signInWords(step)).toBe(words));
});
