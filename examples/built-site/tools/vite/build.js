#!/usr/bin/env node
// `vite build` for this example only: fills index.html from src/site.json,
// copies the stylesheet and writes both into dist/. Nothing is fetched.
"use strict";
const fs = require("fs");
const path = require("path");

if (process.argv[2] !== "build") {
  console.error("usage: vite build");
  process.exit(2);
}
const root = process.cwd();
const src = path.join(root, "src");
const site = JSON.parse(fs.readFileSync(path.join(src, "site.json"), "utf8"));
const files = fs.readdirSync(src).length + 1;
const page = fs
  .readFileSync(path.join(root, "index.html"), "utf8")
  .replaceAll("%TITLE%", site.title)
  .replaceAll("%FILES%", String(files));
const dist = path.join(root, "dist");
fs.rmSync(dist, { recursive: true, force: true });
fs.mkdirSync(dist);
fs.writeFileSync(path.join(dist, "index.html"), page);
fs.copyFileSync(path.join(src, "style.css"), path.join(dist, "style.css"));
console.log(`built dist/ (${files} source files)`);
