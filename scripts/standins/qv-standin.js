#!/usr/bin/node
// A stand-in for the Backend's service images (Data API, sign-in, storage,
// image resizing, live updates, functions, Studio's database helper and
// Studio). It is none of those services: it tells which one it was started
// as from its settings, writes what it was started with to its log (through
// standin-log: every value as its SHA-256 only), listens on that service's
// port and answers its health path. Studio's router, which the daemon gives
// as Studio's command, runs as given and loads this stand-in's Studio
// server in its place.
//
//   qv-standin                 the services whose image command runs
//   qv-standin start ...       functions (the edge runtime's own words)
//   qv-standin node -e <js>    Studio (its router, then Studio's server)
//   qv-standin realtime-<step> the steps of live updates' command line
//   qv-standin serve <kind>    one kind's server (Studio's own)
'use strict';
const { spawn } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');

const sha = (v) => 'sha256:' + crypto.createHash('sha256').update(v).digest('hex');
const log = (line) => process.stdout.write('qv-standin: ' + line + '\n');

// The port and health path of each kind, as the outside images have them.
const kinds = {
  rest: { port: () => Number(process.env.PGRST_SERVER_PORT), health: ['/', '/ready'] },
  auth: { port: () => Number(process.env.GOTRUE_API_PORT), health: ['/health'] },
  storage: { port: () => 5000, health: ['/status'] },
  imgproxy: { port: () => Number(String(process.env.IMGPROXY_BIND || '').split(':').pop()), health: ['/health'] },
  realtime: { port: () => Number(process.env.PORT), health: ['/api/health'] },
  functions: { port: (args) => Number(args[args.indexOf('--port') + 1]), health: ['/_internal/health'] },
  meta: { port: () => Number(process.env.PG_META_PORT), health: ['/health'] },
  studio: { port: () => Number(process.env.PORT), health: ['/api/profile'] },
};

// The container's first process's arguments and environment (the names
// the image sets left out), and the files and folders mounted into it.
function started() {
  const raw = (f) => {
    const b = fs.readFileSync(f);
    const out = [];
    for (let at = 0; at < b.length; ) {
      let end = b.indexOf(0, at);
      if (end < 0) end = b.length;
      out.push(b.subarray(at, end));
      at = end + 1;
    }
    return out;
  };
  let own = [];
  try { own = fs.readFileSync('/usr/local/share/quorvane/image-env', 'utf8').split(/\s+/).filter(Boolean); } catch (e) {}
  raw('/proc/1/cmdline').forEach((a, i) => log('arg ' + i + ' ' + sha(a)));
  for (const kv of raw('/proc/1/environ')) {
    const eq = kv.indexOf(0x3d);
    const name = kv.subarray(0, eq < 0 ? kv.length : eq).toString();
    if (own.includes(name)) continue;
    log('env ' + name + ' ' + sha(eq < 0 ? Buffer.alloc(0) : kv.subarray(eq + 1)));
  }
  for (const line of fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n')) {
    const f = line.split(' ');
    if (f.length < 5) continue;
    const at = f[4].replace(/\\([0-7]{3})/g, (_, o) => String.fromCharCode(parseInt(o, 8)));
    if (at === '/' || /^\/(proc|sys|dev)(\/|$)/.test(at)) continue;
    const dash = f.indexOf('-');
    const fstype = dash >= 0 ? f[dash + 1] : '';
    let file = false;
    try { file = fs.statSync(at).isFile(); } catch (e) {}
    log(file ? 'file ' + at + ' ' + sha(fs.readFileSync(at)) : 'dir ' + at + ' ' + fstype);
  }
  log('started at ' + Date.now());
}

function serve(kind, args) {
  const port = kinds[kind].port(args);
  if (!(port > 0 && port < 65536)) {
    log(kind + ' has no port to listen on');
    process.exit(1);
  }
  const server = http.createServer((req, res) => {
    const path = (req.url || '/').split('?')[0];
    const known = kinds[kind].health.includes(path);
    res.writeHead(known ? 200 : 404, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(known ? { standin: kind, healthy: true } : { standin: kind, message: 'not here' }));
  });
  server.listen(port, '0.0.0.0', () => log('serving ' + kind + ' on ' + port));
  const stop = () => server.close(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

// Which service the settings name; "" for none.
function kindOf(args) {
  const e = process.env;
  if (args[0] === 'start') return 'functions';
  if (e.PGRST_SERVER_PORT) return 'rest';
  if (e.GOTRUE_API_PORT) return 'auth';
  if (e.PG_META_PORT) return 'meta';
  if (e.IMGPROXY_BIND) return 'imgproxy';
  if (e.FILE_STORAGE_BACKEND_PATH) return 'storage';
  return '';
}

function main(args) {
  const first = args[0] || '';
  if (first === 'serve') return serve(args[1], []);
  if (first === 'realtime-migrate') {
    log('realtime migrate');
    return;
  }
  if (first === 'realtime-eval') {
    // The seed step gets the tenant's secret for this one command; the
    // seed file must be gone by now.
    log('realtime eval args ' + args.slice(1).map(sha).join(' '));
    log('realtime eval env API_JWT_SECRET ' + sha(process.env.API_JWT_SECRET || '') + ' PORT ' + (process.env.PORT || ''));
    log('realtime eval seed file ' + (fs.existsSync('/seed/tenant-secret') ? 'still there' : 'gone'));
    return;
  }
  started();
  if (first === 'realtime-server') return serve('realtime', []);
  if (first === 'node') {
    // Studio: its router as the daemon gave it, in a process of its own.
    const child = spawn('/usr/bin/node', args.slice(1), { stdio: 'inherit' });
    for (const s of ['SIGTERM', 'SIGINT']) process.on(s, () => child.kill(s));
    child.on('exit', (code, signal) => process.exit(code === null ? 128 + (signal === 'SIGKILL' ? 9 : 15) : code));
    return;
  }
  const kind = kindOf(args);
  if (!kind) {
    log('started without the settings of any service');
    process.exit(1);
  }
  serve(kind, args);
}

main(process.argv.slice(2));
