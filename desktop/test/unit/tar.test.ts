// The upload archive, read back by GNU tar (an independent reader) and by
// the header checksum rule itself.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { archive, leftOut, MAX_ENTRIES, paxRecord, prepare, TooBig, type Entry } from "../../src/tar";

const dir = mkdtempSync(join(tmpdir(), "qv-tar-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

async function bytes(entries: Entry[]): Promise<Uint8Array> {
  return new Uint8Array(await archive(prepare(entries)).arrayBuffer());
}
function file(path: string, text: string): Entry {
  return { path, dir: false, data: new Blob([text]) };
}
function gnuList(tar: Uint8Array): string[] {
  const p = join(dir, `t${Math.random().toString(16).slice(2)}.tar`);
  writeFileSync(p, tar);
  return execFileSync("tar", ["-tvf", p], { encoding: "utf8" }).trim().split("\n");
}
function gnuExtract(tar: Uint8Array): string {
  const p = join(dir, `x${Math.random().toString(16).slice(2)}`);
  execFileSync("mkdir", ["-p", p]);
  writeFileSync(`${p}.tar`, tar);
  execFileSync("tar", ["-xf", `${p}.tar`, "-C", p]);
  return p;
}
const text = (b: Uint8Array, at: number, n: number) => new TextDecoder().decode(b.subarray(at, at + n)).replace(/\0.*$/s, "");

describe("archive", () => {
  it("writes ustar headers that GNU tar reads, with modes, types and data padded", async () => {
    const tar = await bytes([file("site/index.html", "<h1>hi</h1>"), file("site/css/a.css", "body{}")]);
    expect(tar.length % 512).toBe(0);
    // 1,024 zero bytes close it.
    expect(tar.subarray(tar.length - 1024).every((b) => b === 0)).toBe(true);
    const list = gnuList(tar);
    expect(list).toEqual([
      expect.stringMatching(/^drwxr-xr-x 0\/0 +0 1970-01-01 00:00 site\/$/),
      expect.stringMatching(/^drwxr-xr-x 0\/0 +0 1970-01-01 00:00 site\/css\/$/),
      expect.stringMatching(/^-rw-r--r-- 0\/0 +6 1970-01-01 00:00 site\/css\/a.css$/),
      expect.stringMatching(/^-rw-r--r-- 0\/0 +11 1970-01-01 00:00 site\/index.html$/),
    ]);
    // The first header field by field.
    expect(text(tar, 0, 100)).toBe("site/");
    expect(text(tar, 100, 8)).toBe("0000755");
    expect(text(tar, 124, 12)).toBe("00000000000");
    expect(text(tar, 156, 1)).toBe("5");
    expect(text(tar, 257, 6)).toBe("ustar");
    expect(text(tar, 263, 2)).toBe("00");
    expect(text(tar, 265, 32)).toBe("");
    const sum = [...tar.subarray(0, 512)].reduce((a, b, i) => a + (i >= 148 && i < 156 ? 32 : b), 0);
    expect(new TextDecoder().decode(tar.subarray(148, 156))).toBe(sum.toString(8).padStart(6, "0") + "\0 ");
    const out = gnuExtract(tar);
    expect(readFileSync(join(out, "site/index.html"), "utf8")).toBe("<h1>hi</h1>");
  });

  it("puts a long path in the prefix field when a split fits, else in a pax header", async () => {
    const deep = "a".repeat(60) + "/" + "b".repeat(60) + "/" + "c".repeat(60) + "/" + "f".repeat(101 - 1) + "0.txt";
    const cases: { path: string; pax: boolean }[] = [
      { path: "d".repeat(60) + "/" + "e".repeat(52) + "/x.html", pax: false },
      { path: deep, pax: true },
      { path: "n".repeat(101), pax: true }, // no "/" at all
    ];
    for (const c of cases) {
      expect(c.path.length).toBeGreaterThan(100);
      const tar = await bytes([file(c.path, "z")]);
      // Find the file's own header: the last header before the data.
      const types: string[] = [];
      for (let at = 0; at + 512 <= tar.length - 1024; ) {
        const type = text(tar, at + 156, 1);
        const size = parseInt(text(tar, at + 124, 12), 8);
        types.push(type);
        if (type === "0" && !c.pax) {
          expect(text(tar, at + 345, 155) + "/" + text(tar, at, 100)).toBe(c.path);
        }
        if (type === "x") {
          const rec = text(tar, at + 512, size);
          expect(rec).toBe(new TextDecoder().decode(paxRecord("path", c.path)));
          expect(text(tar, at + 512 + 512 * Math.ceil(size / 512), 100)).toBe(c.path.slice(0, 99));
        }
        at += 512 + 512 * Math.ceil(size / 512);
      }
      expect(types.includes("x"), c.path).toBe(c.pax);
      expect(gnuList(tar).some((l) => l.endsWith(" " + c.path)), c.path).toBe(true);
    }
    expect(cases[0].path.length).toBe(120);
  });

  it("counts the pax record's own length prefix", () => {
    for (const v of ["a", "x".repeat(85), "x".repeat(86), "y".repeat(992), "y".repeat(993)]) {
      const r = new TextDecoder().decode(paxRecord("path", v));
      const n = parseInt(r, 10);
      expect(new TextEncoder().encode(r).length).toBe(n);
      expect(r.endsWith(` path=${v}\n`)).toBe(true);
    }
  });
});

describe("prepare", () => {
  it("leaves out .git and node_modules at any depth", () => {
    const cases: [string, boolean][] = [
      [".git/config", true],
      ["app/node_modules/x/index.js", true],
      ["app/.gitignore", false],
      ["app/my.git/x", false],
      ["node_modules", true],
      ["src/index.js", false],
    ];
    for (const [p, out] of cases) expect(leftOut(p), p).toBe(out);
    const kept = prepare([file("a/.git/HEAD", "x"), file("a/index.html", "y"), file("a/node_modules/m.js", "z")]);
    expect(kept.map((e) => e.path)).toEqual(["a", "a/index.html"]);
  });

  it("takes exactly 20,000 entries and refuses 20,001; left-out paths do not count", () => {
    const many = (n: number) => Array.from({ length: n }, (_, i) => ({ path: `f${i}`, dir: false, data: new Blob([]) }));
    expect(prepare([...many(MAX_ENTRIES), file(".git/HEAD", "x"), file("node_modules/a", "b")]).length).toBe(MAX_ENTRIES);
    expect(() => prepare(many(MAX_ENTRIES + 1))).toThrow(TooBig);
    // The folders a file needs count as entries too.
    expect(() => prepare([...many(MAX_ENTRIES - 1), file("sub/x", "1")])).toThrow(TooBig);
  });

  it("refuses more than 2 GiB of file data with the message that names the command", () => {
    const big = { size: 2_147_483_648 } as Blob;
    const one = { size: 1 } as Blob;
    expect(prepare([{ path: "a", dir: false, data: big }]).length).toBe(1);
    let err: unknown;
    try {
      prepare([{ path: "a", dir: false, data: big }, { path: "b", dir: false, data: one }]);
    } catch (e) {
      err = e;
    }
    expect((err as Error).message).toBe(
      "This folder is too big to upload here (20,000 files or 2 GB). Publish it with `quorvane publish <folder>` instead.",
    );
  });
});
