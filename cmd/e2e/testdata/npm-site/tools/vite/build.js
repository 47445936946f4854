#!/usr/bin/env node
// `vite build`: dist/index.html is index.html with its title filled from
// src/title.txt, and the node that ran it named.
"use strict";
const fs = require("fs");
const title = fs.readFileSync("src/title.txt", "utf8").trim();
const page = fs.readFileSync("index.html", "utf8").replaceAll("%TITLE%", title);
fs.mkdirSync("dist", { recursive: true });
fs.writeFileSync("dist/index.html", page.replace("</h1>", "</h1><p>node " + process.version + "</p>"));
console.log("built dist/index.html");
