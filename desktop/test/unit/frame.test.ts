// The side bar's list of apps.
import { describe, expect, it } from "vitest";
import type { Project } from "../../src/state";
import { sideApps } from "../../src/views/frame";

describe("the side bar's apps", () => {
  const apps = (n: number): Project[] =>
    Array.from({ length: n }, (_, i) => ({ id: `p${i + 1}`, name: `app${i + 1}`, state: "public" }));
  it.each([
    [0, [], null],
    [3, ["p1", "p2", "p3"], null],
    [8, ["p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"], null],
    [9, ["p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"], "All 9 apps"],
    [30, ["p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"], "All 30 apps"],
  ] as [number, string[], string | null][])("%i apps", (n, ids, all) => {
    const got = sideApps(apps(n));
    expect(got.shown.map((p) => p.id)).toEqual(ids);
    expect(got.all).toEqual(all);
  });
});
