// The release command: says which release it prepares; fails when the
// release holds "release-fails".
const fs = require("fs");

const release = fs.readFileSync(__dirname + "/release.txt", "utf8").trim();
console.log("preparing release " + release);
if (fs.existsSync(__dirname + "/release-fails")) {
  console.error("the schema change of release " + release + " failed");
  process.exit(4);
}
