// Tries each address of targets.json once, with a short limit: a build may
// reach the outside and nothing of the computer it runs on.
const net = require("net");
const targets = require("./targets.json");

function tryOne(t) {
  return new Promise((done) => {
    const s = net.connect({ host: t.host, port: t.port, timeout: 3000 });
    const end = (what) => {
      s.destroy();
      done(`${t.name}: ${what}`);
    };
    s.on("connect", () => end("reached"));
    s.on("timeout", () => end("not reached"));
    s.on("error", () => end("not reached"));
  });
}

(async () => {
  for (const t of targets) console.log(await tryOne(t));
})();
