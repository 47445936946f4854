// A background worker: says that it started and keeps running, unless its
// release holds "<name>-exits", in which case it stops after two and a half
// seconds.
const fs = require("fs");

const name = process.argv[2];
const release = fs.readFileSync(__dirname + "/release.txt", "utf8").trim();
console.log("started " + name + " of release " + release);
if (fs.existsSync(__dirname + "/" + name + "-exits")) {
  setTimeout(() => {
    console.log(name + " gives up");
    process.exit(1);
  }, 2500);
} else {
  setInterval(() => {}, 60000);
}
