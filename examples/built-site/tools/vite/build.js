#!/usr/bin/env node
// `vite build` for this example only: fills index.html from src/site.json,
// copies the stylesheet and writes both into dist/. Nothing is fetched.
// The page names the digest of what it was built from (index.html, then
// each file of src/ by name), so a look at it tells whether it is the build
// of these sources or an older one still served.
"use strict";
const crypto = require("crypto");
const fs = require("fs");
const path = require("path");

if (process.argv[2] !== "build") {
  console.error("usage: vite build");
  process.exit(2);
}
const root = process.cwd();
const src = path.join(root, "src");
const site = JSON.parse(fs.readFileSync(path.join(src, "site.json"), "utf8"));
const names = fs.readdirSync(src).sort();
const files = names.length + 1;
const template = fs.readFileSync(path.join(root, "index.html"));
const sum = crypto.createHash("sha256").update(template);
for (const n of names) sum.update(fs.readFileSync(path.join(src, n)));
const page = template
  .toString("utf8")
  .replaceAll("%TITLE%", site.title)
  .replaceAll("%FILES%", String(files))
  .replaceAll("%DIGEST%", sum.digest("hex").slice(0, 12));
const dist = path.join(root, "dist");
fs.rmSync(dist, { recursive: true, force: true });
fs.mkdirSync(dist);
fs.writeFileSync(path.join(dist, "index.html"), page);
fs.copyFileSync(path.join(src, "style.css"), path.join(dist, "style.css"));
console.log(`built dist/ (${files} source files)`);
