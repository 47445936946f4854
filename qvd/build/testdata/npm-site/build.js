// Writes the site into dist from src, through the local dependency.
const fs = require("fs");
const path = require("path");
const greet = require("qv-greeting");

fs.mkdirSync("dist", { recursive: true });
const page = fs.readFileSync(path.join("src", "index.html"), "utf8");
fs.writeFileSync(path.join("dist", "index.html"), page.replace("{{greeting}}", greet("the sandbox")));
console.log("wrote dist/index.html");
