// The archive the browser uploads: POSIX ustar, written in memory as a list
// of blobs so a large folder is never copied into one buffer.

export const MAX_ENTRIES = 20_000;
export const MAX_BYTES = 2_147_483_648;

export interface Entry {
  // The path inside the archive, "/"-separated, without a leading "/".
  path: string;
  dir: boolean;
  // File data; absent for folders.
  data?: Blob;
}

export class TooBig extends Error {
  constructor() {
    super(
      "This folder is too big to upload here (20,000 files or 2 GB). Publish it with `quorvane publish <folder>` instead.",
    );
  }
}

const enc = new TextEncoder();

// Paths inside version-control or package folders stay on the computer.
export function leftOut(path: string): boolean {
  return path.split("/").some((c) => c === ".git" || c === "node_modules");
}

// Drops what is left out and applies the size limits, before anything is
// sent. The folders each file sits in are added when the list lacks them.
export function prepare(entries: Entry[]): Entry[] {
  const kept: Entry[] = [];
  const dirs = new Set<string>();
  for (const e of entries) {
    const path = e.path.replace(/^\/+/, "").replace(/\/+$/, "");
    if (path === "" || leftOut(path)) continue;
    if (e.dir) dirs.add(path);
    kept.push({ ...e, path });
  }
  for (const e of [...kept]) {
    const parts = e.path.split("/");
    for (let i = 1; i < parts.length; i++) {
      const d = parts.slice(0, i).join("/");
      if (!dirs.has(d)) {
        dirs.add(d);
        kept.push({ path: d, dir: true });
      }
    }
  }
  kept.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  let bytes = 0;
  for (const e of kept) bytes += e.data?.size ?? 0;
  if (kept.length > MAX_ENTRIES || bytes > MAX_BYTES) throw new TooBig();
  return kept;
}

function octal(buf: Uint8Array, at: number, width: number, value: number): void {
  // width includes the closing NUL.
  const s = value.toString(8).padStart(width - 1, "0");
  if (s.length > width - 1) throw new Error(`tar: ${value} does not fit in ${width - 1} octal digits`);
  buf.set(enc.encode(s), at);
  buf[at + width - 1] = 0;
}

function put(buf: Uint8Array, at: number, width: number, text: string | Uint8Array): void {
  const bytes = typeof text === "string" ? enc.encode(text) : text;
  if (bytes.length > width) throw new Error(`tar: field of ${width} bytes got ${bytes.length}`);
  buf.set(bytes, at);
}

function header(name: Uint8Array, prefix: Uint8Array, type: string, mode: number, size: number): Uint8Array {
  const h = new Uint8Array(512);
  put(h, 0, 100, name);
  octal(h, 100, 8, mode);
  octal(h, 108, 8, 0); // uid
  octal(h, 116, 8, 0); // gid
  octal(h, 124, 12, size);
  octal(h, 136, 12, 0); // modification time
  h.fill(0x20, 148, 156); // checksum field counts as spaces
  put(h, 156, 1, type);
  put(h, 257, 6, "ustar\0");
  put(h, 263, 2, "00");
  put(h, 345, 155, prefix);
  let sum = 0;
  for (const b of h) sum += b;
  put(h, 148, 6, sum.toString(8).padStart(6, "0"));
  h[154] = 0;
  h[155] = 0x20;
  return h;
}

// Splits a path longer than 100 bytes at a "/" so that the prefix holds at
// most 155 bytes and the name at most 100; null when no split fits.
export function splitPath(full: Uint8Array): [Uint8Array, Uint8Array] | null {
  if (full.length <= 100) return [new Uint8Array(0), full];
  for (let i = Math.max(0, full.length - 101); i < full.length && i <= 155; i++) {
    if (full[i] !== 0x2f) continue;
    const name = full.subarray(i + 1);
    if (name.length > 0 && name.length <= 100) return [full.subarray(0, i), name];
  }
  return null;
}

// One pax record "<len> path=<value>\n" whose length counts itself.
export function paxRecord(key: string, value: string): Uint8Array {
  const body = enc.encode(` ${key}=${value}\n`);
  let len = body.length + 1;
  while (String(len).length + body.length !== len) len = String(len).length + body.length;
  return enc.encode(`${len}${new TextDecoder().decode(body)}`);
}

function padding(size: number): Uint8Array {
  return new Uint8Array((512 - (size % 512)) % 512);
}

// The archive of the prepared entries as blob parts, ending in 1,024 zero bytes.
export function archive(entries: Entry[]): Blob {
  const parts: (Blob | Uint8Array)[] = [];
  for (const e of entries) {
    const path = e.dir ? e.path + "/" : e.path;
    const full = enc.encode(path);
    const size = e.dir ? 0 : (e.data?.size ?? 0);
    const type = e.dir ? "5" : "0";
    const mode = e.dir ? 0o755 : 0o644;
    let split = splitPath(full);
    if (!split) {
      const rec = paxRecord("path", path);
      parts.push(header(enc.encode("PaxHeader"), new Uint8Array(0), "x", 0o644, rec.length), rec, padding(rec.length));
      split = [new Uint8Array(0), enc.encode([...path].slice(0, 99).join("")).subarray(0, 99)];
    }
    parts.push(header(split[1], split[0], type, mode, size));
    if (!e.dir && e.data) parts.push(e.data, padding(size));
  }
  parts.push(new Uint8Array(1024));
  return new Blob(parts as BlobPart[], { type: "application/x-tar" });
}
