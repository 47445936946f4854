// The dashboard in a real browser against a real daemon: Debian's Chromium,
// driven headless by playwright-core, with a daemon, a user and a data root
// made for this run and removed after it. Screenshots go to --out.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createHash, randomBytes } from "node:crypto";
import { chromium } from "playwright-core";
import { apiWith, args, cleanup, makeRoot, makeUser, onCleanup, openTicket, SKIP, sleep, startDaemon } from "./harness.mjs";
import { atOnline, FRONT_IP, ONLINE_NAME, startFront } from "./online.mjs";

const CHROMIUM = "/usr/bin/chromium";
// Where a connecting AI tool waits for its answer; the walk's pages answer
// it themselves, so it never leaves the browser.
const CALLBACK = "http://127.0.0.1:8123/callback";
const opt = args(process.argv.slice(2));
const out = opt.out ?? "/tmp/qv-dashboard-artifacts";
const results = [];
const only = process.env.QV_BROWSER_ONLY ?? "";
let failShot = null;

async function check(name, fn) {
  if (only && !name.includes(only)) return;
  const t0 = Date.now();
  try {
    await fn();
    results.push([name, null]);
    console.log(`ok - ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    results.push([name, e]);
    if (failShot) await failShot(`failed-${results.length}`).catch(() => {});
    console.log(`not ok - ${name}\n  ${String(e.stack ?? e).split("\n").slice(0, 6).join("\n  ")}`);
  }
}
function expect(cond, what) {
  if (!cond) throw new Error(what);
}
function equal(got, want, what) {
  if (JSON.stringify(got) !== JSON.stringify(want)) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

async function main() {
  if (process.getuid() !== 0) {
    console.log("skip: the walk needs root to make a user and a tmpfs");
    return SKIP;
  }
  if (!existsSync(CHROMIUM)) {
    console.log(`skip: no ${CHROMIUM} (scripts/setup installs it)`);
    return SKIP;
  }
  mkdirSync(out, { recursive: true });
  const user = makeUser();
  const root = makeRoot();
  const d = await startDaemon(opt.daemon, root, user, `https://${ONLINE_NAME}`);
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: 60_000,
    // The online name goes to the walk's front; every other name fails.
    args: ["--no-sandbox", `--host-resolver-rules=MAP ${ONLINE_NAME} ${FRONT_IP}, EXCLUDE 127.0.0.1`],
  });
  onCleanup(() => browser.close());
  const desktop = { width: 1280, height: 800 };
  const phone = { width: 390, height: 844 };
  // Every request the page makes, to prove nothing leaves the daemon.
  const outside = [];
  const newPage = async (viewport = desktop, origin = d.origin) => {
    // The walk's front has a certificate of its own making.
    const ctx = await browser.newContext({ viewport, ignoreHTTPSErrors: origin.startsWith("https:") });
    ctx.setDefaultTimeout(20_000);
    const page = await ctx.newPage();
    page.on("request", (r) => {
      const u = r.url();
      if (!u.startsWith(origin + "/") && !u.startsWith("data:") && !u.startsWith("blob:") && !u.startsWith(CALLBACK)) outside.push(u);
    });
    await page.route(CALLBACK + "**", (r) => r.fulfill({ status: 200, contentType: "text/plain", body: "back at the AI tool" }));
    return page;
  };
  const signedIn = async (viewport = desktop) => {
    const page = await newPage(viewport);
    await page.goto(openTicket(opt.client, d, user, root));
    await page.waitForFunction(() => sessionStorage.getItem("quorvane-session"));
    return page;
  };
  const sessionOf = (page) => page.evaluate(() => sessionStorage.getItem("quorvane-session"));
  const shot = async (page, name) => {
    await page.screenshot({ path: join(out, `${name}.png`), fullPage: true });
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    expect(wide <= 1, `${name}: the page is ${wide} px wider than the window`);
  };

  // A line the page shows for a refusal is the daemon's own sentence and id.
  const saysRefusal = async (where, direct, what) => {
    expect(direct.status >= 400 && direct.json?.id && direct.json?.sentence, `${what}: the daemon answered ${direct.status} ${direct.text}`);
    const line = where.getByRole("alert").filter({ hasText: direct.json.sentence }).first();
    await line.waitFor();
    equal(await line.innerText(), `${direct.json.sentence} ${direct.json.id}`, what);
  };

  await check("the stub is not what the daemon serves: the built page loads its script, stylesheet and fonts", async () => {
    const r = await fetch(d.origin + "/");
    const html = await r.text();
    expect(!html.includes("Dashboard not built"), "the daemon embeds the stub page");
    const assets = [...html.matchAll(/\/assets\/[^"]+/g)].map((m) => m[0]);
    expect(assets.some((a) => a.endsWith(".js")) && assets.some((a) => a.endsWith(".css")), `assets: ${assets}`);
    const css = await (await fetch(d.origin + assets.find((a) => a.endsWith(".css")))).text();
    const fonts = [...css.matchAll(/url\((\/assets\/[^)]+\.woff2)\)/g)].map((m) => m[1]);
    equal(fonts.length, 2, "fonts in the stylesheet");
    // What a first visit loads, as the daemon serves it (whole, uncompressed).
    const size = async (a) => {
      const r = await fetch(d.origin + a);
      equal(r.status, 200, a);
      return (await r.arrayBuffer()).byteLength;
    };
    const js = await size(assets.find((a) => a.endsWith(".js")));
    const cssBytes = await size(assets.find((a) => a.endsWith(".css")));
    let fontBytes = 0;
    for (const f of fonts) fontBytes += await size(f);
    const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
    console.log(`  app size: script ${kb(js)}, stylesheet ${kb(cssBytes)}, fonts ${kb(fontBytes)}, page ${kb(html.length)}`);
    expect(js + cssBytes + fontBytes + html.length < 256 * 1024, "the app grew past 256 KiB");
  });

  const lostLine = "This page lost its connection to Quorvane. Run quorvane open in a terminal to open it again.";
  const usedLine =
    "This link was used already: each link of quorvane open opens Quorvane once, within a minute. Run quorvane open in a terminal for a new one.";
  await check("a fragment that is not a ticket is not redeemed and stays; no or a stale session shows the signed-out line", async () => {
    const cases = [
      { hash: "#t=" + "a".repeat(15), stays: true, line: lostLine },
      { hash: "#t=" + "a".repeat(15) + "+", stays: true, line: lostLine },
      // Well-formed but unknown: redeemed, refused, removed; the daemon
      // refuses a spent, an old and an unknown ticket alike.
      { hash: "#t=" + "a".repeat(43), stays: false, line: usedLine },
      { hash: "#/", session: "not-a-session", stays: true, line: lostLine },
    ];
    for (const c of cases) {
      const page = await newPage();
      if (c.session) await page.addInitScript((s) => sessionStorage.setItem("quorvane-session", s), c.session);
      await page.goto(d.origin + "/" + c.hash);
      await page.getByText(c.line).first().waitFor();
      equal(new URL(page.url()).hash, c.stays ? c.hash : "", `address after ${c.hash}`);
      equal(await sessionOf(page), c.session ?? null, `session after ${c.hash}`);
      await page.context().close();
    }
  });

  let page;
  let api;
  await check("the ticket of quorvane open signs in once; neither the address nor the history keeps it", async () => {
    const url = openTicket(opt.client, d, user, root);
    const ticket = url.split("#t=")[1];
    page = await newPage();
    failShot = (name) => page.screenshot({ path: join(out, `${name}.png`), fullPage: true });
    const t0 = Date.now();
    await page.goto(url);
    await page.getByRole("heading", { name: "Welcome to Quorvane" }).waitFor();
    const firstScreen = Date.now() - t0;
    const nav = await page.evaluate(() => performance.getEntriesByType("navigation")[0].toJSON());
    console.log(`  first load: ${Math.round(nav.loadEventEnd)} ms to load, ${firstScreen} ms to the first screen`);
    const cdp = await page.context().newCDPSession(page);
    const hist = await cdp.send("Page.getNavigationHistory");
    for (const e of hist.entries) expect(!e.url.includes(ticket), `history holds ${e.url}`);
    expect(!page.url().includes(ticket), `address ${page.url()}`);
    const s = await sessionOf(page);
    expect(s && s.length >= 40, "no session stored");
    api = apiWith(d.origin, s);
    // The ticket is spent: the daemon refuses it now.
    const again = await fetch(d.origin + "/ui/session", {
      method: "POST",
      headers: { Origin: d.origin, "Content-Type": "application/x-www-form-urlencoded", Accept: "application/json" },
      body: `ticket=${ticket}`,
    });
    equal(again.status, 403, "second redemption");
    // The same link opened again says it was used, not that the page lost
    // its connection.
    const reused = await newPage();
    await reused.goto(url);
    await reused.getByText(usedLine).first().waitFor();
    equal(await sessionOf(reused), null, "session of the reused link");
    await reused.context().close();
    await shot(page, "welcome-desktop");
  });

  await check("the first-run steps can be put off for the browser session", async () => {
    await page.getByRole("button", { name: "Later" }).click();
    await page.getByRole("heading", { name: "Apps", exact: true }).waitFor();
    await page.reload();
    await page.getByRole("heading", { name: "Apps", exact: true }).waitFor();
    equal((await api("GET", "/notice")).json.accepted, false, "notice accepted without asking");
  });

  // A folder with what stays behind and a deep path.
  const site = join(root, "my-site");
  const deep = "d".repeat(60) + "/" + "e".repeat(41) + "/x.html"; // 109 bytes below the folder: prefix field
  const files = {
    "index.html": "<!doctype html><title>my site</title><h1>from the browser</h1>\n",
    [deep]: "deep\n",
    ".git/HEAD": "ref: refs/heads/main\n",
    "node_modules/m/index.js": "module.exports = 1;\n",
  };
  for (const [p, text] of Object.entries(files)) {
    mkdirSync(join(site, p, ".."), { recursive: true });
    writeFileSync(join(site, p), text);
  }
  let app;
  await check("a folder is packed, uploaded and published after the risk notice is accepted on the page", async () => {
    await page.locator("#pick-folder").setInputFiles(site);
    const accept = page.getByRole("button", { name: "I understand, publish" });
    await accept.waitFor({ timeout: 60_000 });
    await shot(page, "notice-desktop");
    await accept.click();
    await page.waitForURL(/#\/p\/[^/]+(\/publish)?$/, { timeout: 120_000 });
    const id = decodeURIComponent(page.url().match(/#\/p\/([^/]+)/)[1]);
    // A job, when the publish made one, is followed to its end.
    if (page.url().endsWith("/publish")) await page.getByText(/^(Published\.|The publish failed\.|Cancelled\.)$/).waitFor({ timeout: 180_000 });
    equal((await api("GET", "/notice")).json.accepted, true, "notice accepted");
    const got = await api("GET", `/projects/${encodeURIComponent(id)}`);
    app = got.json;
    expect(["preview", "live"].includes(app.state), `state ${app.state}: ${got.text}`);
    expect(app.release, "no release");
    // What the daemon unpacked: the deep path kept, the rest left out.
    const tree = [];
    const walk = (dir, rel) => {
      for (const n of readdirSync(dir)) {
        const p = join(dir, n);
        const r = rel ? `${rel}/${n}` : n;
        if (statSync(p).isDirectory()) walk(p, r);
        else tree.push(r);
      }
    };
    walk(app.path, "");
    expect(tree.some((t) => t.endsWith(deep)), `the deep file is missing: ${tree}`);
    expect(!tree.some((t) => t.includes(".git") || t.includes("node_modules")), `left-out files arrived: ${tree}`);
    if (app.preview_url) {
      const served = await (await fetch(app.preview_url)).text();
      equal(served, files["index.html"], "served page");
    }
    await page.getByRole("heading", { name: app.name }).waitFor();
    await shot(page, "app-desktop");
  });

  await check("a folder that needs a build, with no sandbox here, shows the publish's catalogued sentence and id", async () => {
    const server = join(root, "my-server");
    mkdirSync(server, { recursive: true });
    writeFileSync(join(server, "package.json"), JSON.stringify({ name: "my-server", scripts: { start: "node server.js" } }));
    writeFileSync(join(server, "server.js"), "require('http').createServer((q, s) => s.end('hi')).listen(process.env.PORT);\n");
    await page.goto(d.origin + "/#/");
    await page.getByRole("heading", { name: "Apps", exact: true }).waitFor();
    await page.locator("#pick-folder").setInputFiles(server);
    const alert = page.locator(".add .flow").getByRole("alert");
    await alert.waitFor({ timeout: 60_000 });
    const list = (await api("GET", "/projects")).json.projects;
    const made = list.find((p) => p.name === "my-server");
    expect(made, `no app my-server in ${JSON.stringify(list)}`);
    const direct = await api("POST", `/projects/${encodeURIComponent(made.id)}/publish`);
    expect(direct.status >= 400 && direct.json?.id, `the daemon published it: ${direct.text}`);
    equal(await alert.innerText(), `${direct.json.sentence} ${direct.json.id}`, "the line shown");
    equal(await alert.locator(".err-id").innerText(), direct.json.id, "the id in small type");
    await shot(page, "publish-error-desktop");
    equal((await api("DELETE", `/projects/${encodeURIComponent(made.id)}`)).status, 200, "clean-up delete");
  });

  await check("the apps list shows the app with its state and address, and the frame counts it", async () => {
    await page.goto(d.origin + "/#/");
    const row = page.getByRole("link", { name: new RegExp(app.name) }).last();
    await row.waitFor();
    const text = await page.locator(".rows").innerText();
    expect(text.includes(app.state), `row: ${text}`);
    if (app.preview_url) expect(text.includes(app.preview_url), `row: ${text}`);
    equal(await page.locator(".nav-links .count").first().innerText(), "1", "apps count");
    const st = (await api("GET", "/status")).json;
    equal(await page.locator(".computer .chip").innerText(), st.publishing?.on ? "Ready" : "Problem", "the computer's card");
    await shot(page, "apps-desktop");
  });

  await check("an app opens from a link by its id, by its name and by its name in other case", async () => {
    for (const ref of [app.id, app.name, app.name.toUpperCase()]) {
      await page.goto(`${d.origin}/#/p/${encodeURIComponent(ref)}`);
      await page.reload();
      await page.getByRole("heading", { name: app.name, level: 1 }).or(page.getByRole("alert")).first().waitFor();
      expect(!(await page.getByRole("alert").count()), `${ref}: ${await page.locator("main").innerText()}`);
      await page.getByRole("heading", { name: "Overview" }).waitFor();
      // The side bar marks the open app, however the link named it.
      equal(await page.locator('.nav-apps [aria-current="page"]').innerText(), app.name, `${ref}: the side bar`);
      // Its tabs go on by id.
      equal(await page.getByRole("link", { name: "Logs" }).getAttribute("href"), `#/p/${encodeURIComponent(app.id)}/logs`, `${ref}: the tabs`);
    }
    await shot(page, "app-by-name-desktop");
    await page.goto(`${d.origin}/#/p/${encodeURIComponent(app.name)}/settings`);
    await page.getByRole("heading", { name: "Address and own domains" }).waitFor();
    await page.goto(`${d.origin}/#/p/no-such-app`);
    await page.getByRole("heading", { name: "No such app" }).waitFor();
    await page.getByText("There's no app “no-such-app” here.").waitFor();
  });

  await check("an app's page and its settings tab show where it is served; an app with none says so", async () => {
    // The walk's app has no front door here: it is served by its preview on this computer.
    expect(app.preview_url, `no preview address: ${JSON.stringify(app)}`);
    await page.goto(`${d.origin}/#/p/${encodeURIComponent(app.id)}`);
    await page.reload();
    const where = page.locator(".app-head").getByRole("list", { name: "Addresses" });
    equal(await where.innerText(), `On this computer: ${app.preview_url}`, "the address shown");
    equal(await where.getByRole("link").getAttribute("href"), app.preview_url, "the address's link");
    await page.goto(`${d.origin}/#/p/${encodeURIComponent(app.id)}/settings`);
    const inSettings = page.locator("section[aria-labelledby=addr-h]").getByRole("list", { name: "Addresses" });
    equal(await inSettings.innerText(), `On this computer: ${app.preview_url}`, "the settings tab's address");
    await shot(page, "app-address-settings-desktop");
    const other = (await api("POST", "/projects", { name: "second-app", empty: true })).json;
    expect(other?.id, "second app made");
    try {
      await page.goto(`${d.origin}/#/p/${encodeURIComponent(other.id)}`);
      await page.getByRole("heading", { name: "second-app", level: 1 }).waitFor();
      equal(await page.locator(".app-head .addresses").innerText(), "No address yet.", "an app with no address");
    } finally {
      equal((await api("DELETE", `/projects/${encodeURIComponent(other.id)}`)).status, 200, "clean-up delete");
    }
  });

  const appUrl = (tab = "") => `${d.origin}/#/p/${encodeURIComponent(app.id)}${tab}`;
  await check("an app's menu takes it offline, puts it back and undoes the last publish", async () => {
    // A second publish of the same folder, into the same app.
    await page.goto(appUrl());
    await page.locator("#again").setInputFiles(site);
    await page.waitForFunction(
      async ([o, s, id, rel]) => {
        const r = await fetch(`${o}/v1/projects/${id}`, { headers: { Authorization: `Bearer ${s}` } });
        return (await r.json()).release !== rel;
      },
      [d.origin, await sessionOf(page), encodeURIComponent(app.id), app.release],
      { timeout: 120_000, polling: 500 },
    );
    const second = (await api("GET", `/projects/${encodeURIComponent(app.id)}`)).json.release;
    const menu = async (item) => {
      await page.goto(appUrl());
      await page.reload();
      await page.getByRole("heading", { name: "Overview" }).waitFor();
      await page.getByText("More").click();
      await page.getByRole("button", { name: item }).click();
    };
    const steps = [
      ["Take offline", (p) => p.taken_offline === true && p.state === "offline"],
      ["Put back online", (p) => !p.taken_offline],
      ["Undo the last publish", (p) => p.release !== second],
    ];
    for (const [item, done] of steps) {
      await menu(item);
      let p;
      for (let i = 0; i < 100; i++) {
        p = (await api("GET", `/projects/${encodeURIComponent(app.id)}`)).json;
        if (done(p)) break;
        await sleep(100);
      }
      expect(done(p), `${item}: ${JSON.stringify(p)}`);
    }
  });

  await check("the settings tab: password, size, keys and database go through the API, refusals show their sentence and id", async () => {
    const id = encodeURIComponent(app.id);
    await page.goto(appUrl("/settings"));
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await shot(page, "settings-desktop");

    await page.getByLabel("Visibility").selectOption("password");
    await page.getByRole("form", { name: "Who can see it" }).getByRole("button", { name: "Save" }).click();
    await page.getByRole("form", { name: "Who can see it" }).getByText("Saved.").waitFor();
    await page.getByRole("button", { name: "Show the password" }).click();
    const pw = (await api("GET", `/projects/${id}/password`)).json.password;
    await page.getByText(`Password: ${pw}`).waitFor();

    // A size the computer can't give is refused with the catalogue's words.
    const size = page.getByRole("form", { name: "Size" });
    const trySize = async (cpus, ram, disk) => {
      await size.getByLabel("Processors").fill(String(cpus));
      await size.getByLabel("Memory (MB)").fill(String(ram));
      await size.getByLabel("Disk (MB)").fill(String(disk));
      const direct = await api("PUT", `/projects/${id}/resources`, { cpus, ram_mb: ram, disk_mb: disk });
      await size.getByRole("button", { name: "Save size" }).click();
      return direct;
    };
    const refused = await trySize(999, 1024, 1024);
    expect(refused.status >= 400 && refused.json?.sentence, `the daemon took 999 processors: ${refused.text}`);
    await size.getByRole("alert").filter({ hasText: refused.json.sentence }).waitFor();
    equal(await size.locator(".err-id").innerText(), refused.json.id, "catalogue id shown");
    await shot(page, "error-desktop");
    const taken = await trySize(1, 1024, 1024);
    equal(taken.status, 200, `size refused: ${taken.text}`);
    await size.getByText("Saved.").waitFor();
    const res = (await api("GET", `/projects/${id}`)).json.resources;
    equal([res.cpus, res.ram_mb, res.disk_mb], [1, 1024, 1024], "size kept");

    // Keys and the database: the page shows exactly what the daemon answers.
    const keyForm = page.getByRole("form", { name: "Add a key" });
    await keyForm.getByLabel("Key name").fill("GREETING");
    await keyForm.getByLabel("Value").fill("hello");
    await keyForm.getByRole("button", { name: "Save key" }).click();
    const savedOrRefused = keyForm.getByText("Saved.").or(keyForm.getByRole("alert"));
    await savedOrRefused.waitFor();
    if (await keyForm.getByText("Saved.").isVisible()) {
      const keys = (await api("GET", `/projects/${id}/keys`)).json.keys.map((k) => k.name);
      equal(keys, ["GREETING"], "keys kept");
      await page.getByRole("list", { name: "Keys" }).getByText("GREETING").waitFor();
      await page.getByRole("button", { name: "Remove GREETING" }).click();
      await page.getByRole("list", { name: "Keys" }).getByText("No keys.").waitFor();
      equal((await api("GET", `/projects/${id}/keys`)).json.keys.length, 0, "key removed");
    } else {
      const direct = await api("PUT", `/projects/${id}/keys/GREETING`, { value: "hello" });
      const said = await keyForm.getByRole("alert").innerText();
      expect(direct.status >= 400 && said.includes(direct.json.sentence) && said.includes(direct.json.id), `keys: page said ${said}, daemon ${direct.text}`);
    }
    const db = page.getByRole("form", { name: "Database" });
    await db.getByLabel("PostgreSQL").check();
    await db.getByRole("button", { name: "Save database" }).click();
    const after = await api("GET", `/projects/${id}`);
    if (after.json.database?.postgres) await db.getByText("Saved.").waitFor();
    else {
      await db.getByRole("alert").waitFor();
      const said = await db.getByRole("alert").innerText();
      const direct = await api("PUT", `/projects/${id}/database`, { service: "postgres", on: true });
      expect(direct.json?.sentence && said.includes(direct.json.sentence), `database: page said ${said}, daemon ${direct.text}`);
    }
  });

  await check("settings: #/places opens at the places, new apps' size is saved, the online sign-in is checked before it is sent", async () => {
    await page.goto(d.origin + "/#/places");
    await page.getByRole("heading", { name: "Backups and places" }).waitFor();
    const places = (await api("GET", "/places")).json.places;
    for (const pl of places) await page.getByRole("list", { name: "Backup places" }).getByText(pl.label).waitFor();
    const top = await page.evaluate(() => document.getElementById("places").getBoundingClientRect().top);
    expect(top >= -1 && top < 200, `places section at ${top}`);
    await shot(page, "settings-screen-desktop");

    // A folder as a place: added, listed, removed.
    const folder = join(root, "place");
    mkdirSync(folder, { recursive: true });
    const addPlace = page.getByRole("form", { name: "Add a folder as a backup place" });
    await addPlace.getByLabel("Folder").fill(folder);
    await addPlace.getByRole("button", { name: "Add the folder" }).click();
    let added;
    for (let i = 0; i < 50 && !added; i++) {
      added = (await api("GET", "/places")).json.places.find((x) => x.path === folder || (x.path ?? "").startsWith(folder + "/"));
      if (!added) await sleep(100);
    }
    if (added) {
      const listed = page.getByRole("list", { name: "Backup places" });
      await listed.getByText(added.label, { exact: true }).waitFor();
      await page.getByRole("button", { name: `Remove ${added.label}` }).click();
      await listed.getByText(added.label, { exact: true }).waitFor({ state: "detached" });
      expect(!(await api("GET", "/places")).json.places.some((x) => x.id === added.id), "the place was not removed");
    } else await saysRefusal(addPlace, await api("POST", "/places", { type: "folder", path: folder }), "folder place");

    const size = page.getByRole("form", { name: "Size of new apps" });
    await size.getByLabel("Processors").fill("1");
    await size.getByLabel("Memory (MB)").fill("1024");
    await size.getByLabel("Disk (MB)").fill("1024");
    await size.getByRole("button", { name: "Save" }).click();
    await size.getByText("Saved.").or(size.getByRole("alert")).waitFor();
    if (await size.getByText("Saved.").isVisible()) {
      const def = (await api("GET", "/status")).json.host.default;
      equal([def.cpus, def.ram_mb, def.disk_mb], [1, 1024, 1024], "default size");
    } else {
      const direct = await api("PUT", "/resources/default", { cpus: 1, ram_mb: 1024, disk_mb: 1024 });
      expect((await size.getByRole("alert").innerText()).includes(direct.json.sentence), `size: daemon said ${direct.text}`);
    }

    const remote = page.getByRole("form", { name: "Turn on Open from anywhere" });
    const puts = [];
    page.on("request", (r) => r.method() === "PUT" && r.url().endsWith("/v1/remote") && puts.push(r.postDataJSON()));
    const cases = [
      ["  ", "longenough", "longenough", "Choose a user name."],
      ["owner", "short", "short", "The password needs at least 8 characters."],
      ["owner", "longenough", "longenougH", "The two passwords differ."],
    ];
    for (const [u, a, b, msg] of cases) {
      await remote.getByLabel("User name").fill(u);
      await remote.getByLabel("Password (at least 8 characters)").fill(a);
      await remote.getByLabel("The password again").fill(b);
      await remote.getByRole("button", { name: "Turn on" }).click();
      await remote.getByRole("alert").filter({ hasText: msg }).waitFor();
    }
    equal(puts.length, 0, "a refused form was sent");
    await remote.getByLabel("User name").fill("  owner ");
    await remote.getByLabel("The password again").fill("longenough");
    await remote.getByRole("button", { name: "Turn on" }).click();
    await page.waitForFunction(() => true);
    for (let i = 0; i < 50 && puts.length === 0; i++) await sleep(100);
    equal(puts, [{ username: "owner", password: "longenough" }], "what was sent");
    // Turned on: the section reads the view again and shows the addresses.
    await page.locator("#remote").getByText("On · user name owner").waitFor();
    const direct = await api("GET", "/remote");
    equal([direct.status, direct.json.enabled, direct.json.username], [200, true, "owner"], `the view: ${direct.text}`);
    if (direct.json.address) await page.locator("#remote").getByRole("link", { name: direct.json.address }).waitFor();
  });

  await check("AI tools: a token is made with its kind, apps, scope and lifetime, shown once, listed and revoked", async () => {
    const cases = [
      { name: "ci", kind: "machine", scope: "Deploy", life: "7 days", want: { kind: "machine", scope: "deploy" } },
      { name: "helper", kind: "app", scope: "Read", life: "1 day", apps: [app.name], want: { kind: "app", scope: "read" } },
    ];
    for (const c of cases) {
      await page.goto(d.origin + "/#/ai");
      await page.reload();
      const f = page.getByRole("form", { name: "Make an access token" });
      await f.waitFor();
      await f.getByLabel("Name").fill(c.name);
      await f.getByLabel("Kind").selectOption(c.kind);
      await f.getByLabel("Scope").selectOption({ label: c.scope });
      await f.getByLabel("Lifetime").selectOption({ label: c.life });
      for (const a of c.apps ?? []) await f.getByLabel(a, { exact: true }).check();
      await f.getByRole("button", { name: "Make the token" }).click();
      const shown = await f.locator("[data-token]").innerText();
      expect(/^qvt_[A-Za-z0-9_-]{43}$/.test(shown), `shown token ${shown}`);
      const t = (await api("GET", "/tokens")).json.tokens.find((x) => x.name === c.name);
      expect(t, `no token ${c.name}`);
      for (const [k, v] of Object.entries(c.want)) equal(t[k], v, `${c.name}.${k}`);
      expect(!JSON.stringify(t).includes(shown), "the list holds the token text");
      if (c.apps) equal(t.apps.map((a) => a.id), [app.id], `${c.name}.apps`);
    }
    await page.reload();
    await page.getByRole("button", { name: "Revoke ci" }).click();
    await page.getByRole("button", { name: "Revoke helper" }).waitFor();
    for (let i = 0; i < 50 && (await api("GET", "/tokens")).json.tokens.some((x) => x.name === "ci"); i++) await sleep(100);
    equal((await api("GET", "/tokens")).json.tokens.map((x) => x.name), ["helper"], "tokens after revoking ci");
    await page.getByRole("button", { name: "Revoke ci" }).waitFor({ state: "detached" });
    await shot(page, "ai-desktop");
  });

  await check("AI tools: what an agent did shows what was done, by which agent, to which app, and its undo", async () => {
    // A call as an AI tool's MCP server makes it: marked ask-first, with the
    // agent's own name and the tool's.
    const asAgent = async (method, path, tool) => {
      const r = await fetch(`${d.origin}/v1${path}`, {
        method,
        headers: {
          Authorization: `Bearer ${await sessionOf(page)}`,
          Origin: d.origin,
          "X-Quorvane-Ask-First": "1",
          "X-Quorvane-Agent": "helper-bot",
          ...(tool ? { "X-Quorvane-Tool": tool } : {}),
        },
      });
      return r.status;
    };
    const id = encodeURIComponent(app.id);
    expect((await asAgent("POST", "/projects/no-such-app/online")) >= 400, "an agent's call that fails");
    equal(await asAgent("POST", `/projects/${id}/offline`, "offline"), 200, "the agent takes the app offline");
    try {
      const feed = (await api("GET", "/activity")).json.activity;
      expect(feed.length >= 2 && feed[0].tool === "offline" && feed[0].undo?.path, `the feed: ${JSON.stringify(feed.slice(0, 2))}`);
      await page.goto(d.origin + "/#/ai");
      await page.reload();
      const rows = page.getByRole("list", { name: "What AI tools did" }).getByRole("listitem");
      await rows.first().waitFor();
      const first = await rows.nth(0).innerText();
      for (const part of [`Took ${app.name} offline`, "helper-bot (says it is)", feed[0].undo.label]) {
        expect(first.includes(part), `the newest row lacks ${JSON.stringify(part)}: ${JSON.stringify(first)}`);
      }
      const failed = await rows.nth(1).innerText();
      for (const part of ["Put no-such-app online", "helper-bot (says it is)", "failed"]) {
        expect(failed.includes(part), `the failed row lacks ${JSON.stringify(part)}: ${JSON.stringify(failed)}`);
      }
      await shot(page, "ai-activity-desktop");
      // The row's undo replays the daemon's hint: the app is online again.
      await rows.nth(0).getByRole("button", { name: feed[0].undo.label }).click();
      let p;
      for (let i = 0; i < 100; i++) {
        p = (await api("GET", `/projects/${id}`)).json;
        if (!p.taken_offline) break;
        await sleep(100);
      }
      expect(!p.taken_offline, `still offline after the undo: ${JSON.stringify(p)}`);
    } finally {
      // The checks after this one want the app as it was.
      if ((await api("GET", `/projects/${id}`)).json.taken_offline) await api("POST", `/projects/${id}/online`);
    }
  });

  await check("the settings tab: priority, making room, update on push and the bot shield go through the API", async () => {
    const id = encodeURIComponent(app.id);
    const project = async () => (await api("GET", `/projects/${id}`)).json;
    await page.goto("about:blank");
    await page.goto(appUrl("/settings"));
    await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
    // Saved, and the daemon has it; or refused, in the daemon's words for the same call.
    const savedOr = async (f, call, kept) => {
      await f.getByText("Saved.").or(f.getByRole("alert")).first().waitFor();
      if (await f.getByText("Saved.").isVisible()) expect(kept(await project()), `${call[1]}: not kept`);
      else await saysRefusal(f, await api(...call), call[1]);
    };
    // An own domain: listed with the state the daemon gives it, then removed; or refused.
    const dom = page.getByRole("form", { name: "Add your own domain" });
    await dom.getByLabel("Domain").fill("shop.example.com");
    // Each answer is awaited before the page is read, so that no earlier line is taken for it.
    const answered = (path, act) => Promise.all([page.waitForResponse((r) => r.request().method() === "PUT" && r.url().endsWith(path)), act()]);
    const [domAnswer] = await answered("/domain", () => dom.getByRole("button", { name: "Add the domain" }).click());
    const domains = page.getByRole("list", { name: "Own domains" });
    const addrBox = page.locator("section", { has: page.getByRole("heading", { name: "Address and own domains" }) });
    const kept = ((await project()).domains ?? []).find((x) => x.name === "shop.example.com");
    equal(!!kept, domAnswer.ok(), "the domain kept as answered");
    if (kept) {
      await domains.locator("li", { hasText: "shop.example.com" }).locator(".chip").filter({ hasText: kept.route_state }).waitFor();
      await page.getByRole("button", { name: "Remove shop.example.com" }).click();
      await domains.getByText("No own domains.").waitFor();
      expect(!((await project()).domains ?? []).some((x) => x.name === "shop.example.com"), "the domain stayed");
    } else await saysRefusal(addrBox, await api("PUT", `/projects/${id}/domain`, { name: "shop.example.com" }), "own domain");
    const ts = page.getByLabel("Its own free Tailscale address");
    const tsWas = await ts.isChecked();
    // A click, not a checked state: a refused switch goes back at once.
    const [tsAnswer] = await answered("/tailscale", () => ts.click());
    if (tsAnswer.ok()) {
      await addrBox.getByText("Saved.").waitFor();
      equal(!(await project()).tailscale_off, !tsWas, "the Tailscale address switch");
    } else {
      await saysRefusal(addrBox, await api("PUT", `/projects/${id}/tailscale`, { on: !tsWas }), "the Tailscale address");
      equal(await ts.isChecked(), tsWas, "a refused switch stays as it was");
    }

    const pr = page.getByRole("form", { name: "Priority" });
    await pr.getByLabel("Priority").selectOption("background");
    await pr.getByRole("button", { name: "Save priority" }).click();
    await savedOr(pr, ["PUT", `/projects/${id}/priority`, { rank: "background" }], (p) => p.priority === "background");

    const up = page.getByRole("form", { name: "Updates" });
    await up.getByLabel("Publish again when the git link gets a new commit").check();
    await up.getByRole("button", { name: "Save updates" }).click();
    await savedOr(up, ["PUT", `/projects/${id}/updates`, { git_push: true }], (p) => p.updates?.git_push === true);

    // Making room re-reads the screen: it then offers to stop.
    const room = page.getByRole("form", { name: "Make room" });
    await room.getByLabel("For").selectOption("1");
    await room.getByRole("button", { name: "Make room" }).click();
    const stop = page.getByRole("button", { name: "Stop making room" });
    await stop.or(room.getByRole("alert")).first().waitFor();
    if (await stop.isVisible()) {
      expect((await project()).make_room, "make_room not kept");
      await stop.click();
      await page.getByRole("button", { name: "Stop making room" }).waitFor({ state: "detached" });
      expect(!(await project()).make_room, "make_room still on");
    } else await saysRefusal(room, await api("PUT", `/projects/${id}/make-room`, { hours: 1 }), "make room");

    const shield = page.locator("section", { has: page.getByRole("heading", { name: "Bot shield" }) });
    const state = await api("GET", `/projects/${id}/blocked`);
    if (state.status >= 400) await saysRefusal(shield, state, "the shield");
    else {
      const word = state.json.on ? "Turn the shield off" : "Turn the shield on";
      await shield.getByRole("button", { name: word }).click();
      await shield.getByText(state.json.on ? "The shield is off." : "The shield is on", { exact: false }).or(shield.getByRole("alert")).first().waitFor();
      const after = await api("GET", `/projects/${id}/blocked`);
      if (after.json.on === state.json.on) await saysRefusal(shield, await api("PUT", `/projects/${id}/shield`, { on: !state.json.on }), "shield switch");
    }
    await shot(page, "settings-more-desktop");
  });

  await check("an app's backups: backing up is a job followed to its end, then listed, and a backup restored the same way", async () => {
    const id = encodeURIComponent(app.id);
    await page.goto("about:blank");
    await page.goto(appUrl("/backups"));
    await page.getByRole("button", { name: "Back up now" }).waitFor();
    // The job as the daemon tells it, against the page's last line.
    const ended = async (what, click) => {
      const posted = page.waitForResponse((r) => r.request().method() === "POST" && /\/v1\/projects\/[^/]+\/(backups|restore)$/.test(r.url()));
      await click();
      const started = await (await posted).json();
      const line = page.getByText(new RegExp(`^${what}: (Done\\.|It failed\\.|Cancelled\\.)$`));
      if (!started.job_id) {
        await saysRefusal(page.locator("section.backups"), { status: 400, json: started, text: JSON.stringify(started) }, what);
        return null;
      }
      await line.waitFor({ timeout: 90_000 });
      const job = (await api("GET", `/jobs/${encodeURIComponent(started.job_id)}`)).json;
      equal(await line.innerText(), `${what}: ${{ done: "Done.", failed: "It failed.", cancelled: "Cancelled." }[job.state]}`, `${what}: the job's end`);
      if (job.error) await saysRefusal(page.locator("section.backups"), { status: 422, json: job.error, text: "" }, `${what}: the job's error`);
      return job;
    };
    const made = await ended("Backing up", () => page.getByRole("button", { name: "Back up now" }).click());
    const list = (await api("GET", `/projects/${id}/backups`)).json.backups ?? [];
    const restores = page.getByRole("list", { name: "Backups" }).getByRole("button", { name: /^Restore / });
    await page.waitForFunction((n) => document.querySelectorAll('ul[aria-label="Backups"] button').length === n, list.length);
    if (made?.state === "done") expect(list.length >= 1, "a backup that was made is not listed");
    await shot(page, "backups-desktop");
    if (list.length) {
      const back = await ended("Restoring", () => restores.first().click());
      if (back?.state === "done") equal((await api("GET", `/projects/${id}`)).json.state, app.state, "the app after the restore");
    }
  });

  await check("a new, empty app: made from the list, shown with its Backend tab, deleted only with its name typed", async () => {
    await page.goto("about:blank");
    await page.goto(d.origin + "/#/");
    const f = page.getByRole("form", { name: "New app" });
    await f.getByLabel("Name of a new, empty app").fill("blank-walk");
    await f.getByRole("button", { name: "New app" }).click();
    await page.getByRole("heading", { name: "blank-walk" }).waitFor();
    const made = (await api("GET", "/projects")).json.projects.find((x) => x.name === "blank-walk");
    expect(made && made.empty, `the empty app: ${JSON.stringify(made)}`);
    equal(new URL(page.url()).hash, `#/p/${encodeURIComponent(made.id)}`, "the screen after making it");
    await page.getByRole("navigation", { name: "App" }).getByRole("link", { name: "Backend" }).waitFor();
    await page.goto(`${d.origin}/#/p/${encodeURIComponent(made.id)}/settings`);
    const del = page.getByRole("form", { name: "Delete the app" });
    await del.getByLabel("Type blank-walk to confirm").fill("blank-wal");
    await del.getByRole("button", { name: "Delete" }).click();
    await del.getByRole("alert").filter({ hasText: "Type blank-walk exactly to delete it." }).waitFor();
    expect((await api("GET", `/projects/${encodeURIComponent(made.id)}`)).status === 200, "deleted without the name");
    await del.getByLabel("Type blank-walk to confirm").fill("blank-walk");
    await del.getByRole("button", { name: "Delete" }).click();
    await page.getByRole("heading", { name: "Apps", exact: true }).waitFor();
    let gone = false;
    for (let i = 0; i < 50 && !gone; i++) {
      gone = !(await api("GET", "/projects")).json.projects.some((x) => x.id === made.id);
      if (!gone) await sleep(100);
    }
    expect(gone, "the app was not deleted");
  });

  await check("publish progress shows the first-time Tailscale sign-in: the door's step and link, a later step, then done", async () => {
    // No Tailscale node runs here: the walk answers for the door (its list
    // and its events) and for a job that waits to go online.
    const p = await signedIn();
    const a = apiWith(d.origin, await sessionOf(p));
    const made = await a("POST", "/projects", { name: "signs-in-walk", empty: true });
    expect(made.status < 300 && made.json?.id, `the app: ${made.text}`);
    const id = made.json.id;
    const job = "walk-signin-job";
    const first = "https://login.tailscale.com/a/qv-walk-first";
    const second = "https://login.tailscale.com/a/qv-walk-second";
    const at = new Date().toISOString();
    let door = { provider: "tailscale", state: "signing-in", action: { step: "signing-in", url: first } };
    const queued = [];
    let seq = 1;
    await p.route(`**/v1/projects/${encodeURIComponent(id)}`, async (r) => {
      const res = await r.fetch();
      await r.fulfill({ response: res, json: { ...(await res.json()), job_id: job } });
    });
    await p.route(`**/v1/jobs/${job}`, (r) =>
      r.fulfill({ json: { job_id: job, project: id, state: "running", step: "going-online", started_at: at, steps: [{ step: "going-online", started_at: at }] } }),
    );
    await p.route("**/v1/frontdoor", (r) => r.fulfill({ json: { frontdoors: [door] } }));
    await p.route(/\/v1\/events\?since=\d+&wait=25$/, async (r) => {
      if (!queued.length) await sleep(200);
      const events = queued.splice(0).map((e) => ({ seq: ++seq, time: at, ...e }));
      await r.fulfill({ json: { events, next: seq } });
    });
    await p.goto(`${d.origin}/#/p/${encodeURIComponent(id)}/publish`);
    // Asked for before the screen opened: the door's list has it.
    const link = p.getByRole("link", { name: "Sign in to Tailscale" });
    await link.waitFor();
    equal([await link.getAttribute("href"), await link.getAttribute("target"), await link.getAttribute("rel")], [first, "_blank", "noopener noreferrer"], "the sign-in link");
    await shot(p, "publish-tailscale-signin-desktop");
    // The next step comes as an event.
    door = { provider: "tailscale", state: "enabling-https", action: { step: "enabling-https", url: second } };
    queued.push({ type: "frontdoor_action", provider: "tailscale", step: "enabling-https", url: second });
    const next = p.getByRole("link", { name: "Allow secure addresses" });
    await next.waitFor();
    equal(await next.getAttribute("href"), second, "the second step's link");
    equal(await link.count(), 0, "the first step's link is still shown");
    door = { provider: "tailscale", state: "ready" };
    queued.push({ type: "frontdoor_ready", provider: "tailscale" });
    await p.getByText("This computer is signed in to Tailscale; the publish goes on.").waitFor();
    equal(await next.count(), 0, "a link after the sign-in");
    await p.context().close();
    equal((await a("DELETE", `/projects/${encodeURIComponent(id)}`)).status, 200, "clean-up delete");
  });

  await check("the recovery key is shown as the daemon gives it, and noted as saved", async () => {
    await page.goto("about:blank");
    await page.goto(d.origin + "/#/places");
    await page.getByRole("button", { name: "Show the recovery key" }).click();
    const key = (await api("GET", "/recovery-key")).json.key;
    expect(typeof key === "string" && key.length > 10, "no recovery key");
    equal(await page.locator("#places code.key").innerText(), key, "the key shown");
    await page.getByRole("button", { name: "I saved it" }).click();
    await page.locator("#places").getByText("Noted.").waitFor();
    equal((await api("GET", "/places")).json.recovery_key_saved, true, "noted as saved");
  });

  await check("machines: the paired list and pairing say what the daemon answers; health charts follow the range chosen", async () => {
    await page.goto(d.origin + "/#/machines");
    await page.getByRole("heading", { name: "Machines", exact: true }).waitFor();
    const list = await api("GET", "/machines");
    if (list.status >= 400) await saysRefusal(page.locator("main"), list, "the list");
    else for (const m of list.json.machines) await page.getByRole("list", { name: "Paired machines" }).getByText(m.name).waitFor();
    await shot(page, "machines-desktop");
    // Each ask makes a new code, so the page's own answer is the one to look for.
    const made = page.waitForResponse((r) => r.url().endsWith("/v1/machines/code") && r.request().method() === "POST");
    await page.getByRole("button", { name: "Make a pairing code" }).click();
    const answer = await made;
    const text = await answer.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {}
    const code = { status: answer.status(), json, text };
    if (code.status >= 400) await saysRefusal(page.locator("main"), code, "the pairing code");
    else await page.locator("main code.key").filter({ hasText: code.json.code }).first().waitFor();

    await page.getByRole("link", { name: "Health of this computer" }).click();
    await page.getByRole("heading", { name: "Health of this computer" }).waitFor();
    for (const [range, label] of [["7d", "7 days"], ["30d", "30 days"], ["24h", "24 hours"]]) {
      const asked = page.waitForRequest((r) => r.url().endsWith(`/v1/health?range=${range}`));
      await page.getByRole("button", { name: label }).click();
      await asked;
      const direct = await api("GET", `/health?range=${range}`);
      if (direct.status >= 400) {
        await saysRefusal(page.locator("main"), direct, `health ${range}`);
        continue;
      }
      equal(await page.getByRole("button", { name: label }).getAttribute("aria-pressed"), "true", `${label} pressed`);
      const mem = direct.json.machine.memory_used_mb.points;
      const chart = page.getByRole("img", { name: /^Memory used: now / });
      if (mem.length) expect((await chart.getAttribute("aria-label")).includes(" MB, highest "), `chart ${await chart.getAttribute("aria-label")}`);
      else await page.locator("figure", { hasText: "Memory used" }).getByText("No readings yet.").waitFor();
    }
    await shot(page, "health-desktop");
  });

  await check("an app's Backend tab shows the daemon's answer for it", async () => {
    await page.goto(appUrl("/backend"));
    await page.getByRole("heading", { name: "Backend", exact: true }).waitFor();
    const direct = await api("GET", `/projects/${encodeURIComponent(app.id)}/backend`);
    if (direct.status >= 400) await saysRefusal(page.locator("section.backend"), direct, "backend");
    else await page.getByText(direct.json.on ? "The Backend is on" : "The Backend is off.").waitFor();
    await shot(page, "backend-desktop");
  });

  await check("settings: e-mail and the outside watcher show the daemon's state, and refusals in its words", async () => {
    await page.goto(d.origin + "/#/settings");
    await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
    const email = page.locator("#email");
    const set = (await api("GET", "/email")).json;
    await email.getByText(set.key_set ? "The sending service's key is set." : "No key for the sending service yet.").waitFor();
    // Which alerts are mailed: one switched off and on again.
    const crash = email.getByLabel("An app crashed");
    equal(await crash.isChecked(), set.alerts.crash, "crash alerts as shown");
    for (const want of [!set.alerts.crash, set.alerts.crash]) {
      await crash.setChecked(want);
      await email.getByText("Saved.").or(email.getByRole("alert")).first().waitFor();
      for (let i = 0; i < 50 && (await api("GET", "/email")).json.alerts.crash !== want; i++) await sleep(100);
      equal((await api("GET", "/email")).json.alerts.crash, want, "crash alerts kept");
    }
    // With no key nothing is sent anywhere: both calls are refused here.
    expect(!set.key_set, "the walk's daemon has an e-mail key");
    await email.getByRole("button", { name: "Send a test e-mail" }).click();
    await saysRefusal(email, await api("POST", "/email/test"), "test e-mail");
    const dom = page.getByRole("form", { name: "Add a sending domain" });
    await dom.getByLabel("Domain").fill("mail.example.com");
    await dom.getByRole("button", { name: "Add the domain" }).click();
    await saysRefusal(dom, await api("POST", "/email/domains", { name: "mail.example.com" }), "sending domain");
    equal((await api("GET", "/email/domains")).json, [], "sending domains");
    const watch = await api("GET", "/watch");
    if (watch.status >= 400) await saysRefusal(page.locator("#watch"), watch, "watch");
    else await page.locator("#watch").getByText(watch.json.on ? /^On/ : "Off.").first().waitFor();
    await page.locator("#email").scrollIntoViewIfNeeded();
    await shot(page, "settings-email-desktop");
  });

  // Every control reached by Tab with a visible focus, and every input named
  // by its label, as Chromium's accessibility tree has it.
  const keyboardAndLabels = async (page, url, heading, hasInputs) => {
    const where = new URL(url).hash || url;
    // A page of its own each time: the screen before may be the same one.
    await page.goto("about:blank");
    await page.goto(url);
    await page.getByRole("heading", { name: heading, exact: true }).waitFor();
    await page.waitForLoadState("networkidle");
    await sleep(300);
    // The accessibility tree as Chromium builds it.
    const cdp = await page.context().newCDPSession(page);
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    const named = ["textbox", "checkbox", "combobox", "spinbutton", "button", "link", "searchbox"];
    const nameless = nodes.filter((n) => !n.ignored && named.includes(n.role?.value) && !String(n.name?.value ?? "").trim());
    equal(nameless.map((n) => n.role.value), [], `${where}: controls without a name`);
    const inputs = nodes.filter((n) => !n.ignored && ["textbox", "checkbox", "combobox", "spinbutton"].includes(n.role?.value));
    expect(inputs.length > 0 || !hasInputs, `${where}: no inputs in the tree`);
    for (const n of inputs) {
      const from = (n.name?.sources ?? []).find((s) => s.value && s.value.value);
      expect(from && ["relatedElement", "attribute"].includes(from.type), `${where}: ${n.name?.value} named by ${from?.type}`);
    }
    // Tab through the page.
    const want = await page.evaluate(() => {
      const els = [...document.querySelectorAll("a[href], button, input, select, summary, [tabindex]")].filter((e) => {
        const r = e.getBoundingClientRect();
        return r.width > 2 && r.height > 2 && !e.disabled && e.tabIndex >= 0 && getComputedStyle(e).visibility !== "hidden" && !e.closest("details:not([open]) > div");
      });
      els.forEach((e, i) => (e.dataset.k = String(i)));
      return els.length;
    });
    const seen = new Set();
    await page.evaluate(() => document.activeElement?.blur());
    for (let i = 0; i < want + 10 && seen.size < want; i++) {
      await page.keyboard.press("Tab");
      const f = await page.evaluate(() => {
        const e = document.activeElement;
        if (!e || e === document.body) return null;
        const s = getComputedStyle(e);
        return { k: e.dataset.k ?? null, outline: s.outlineStyle !== "none" && parseFloat(s.outlineWidth) >= 2, tag: e.tagName, text: (e.textContent ?? "").slice(0, 30) };
      });
      if (!f) continue;
      expect(f.outline, `${where}: no visible focus on ${f.tag} ${f.text}`);
      if (f.k !== null) seen.add(f.k);
    }
    if (seen.size !== want) {
      const missed = await page.evaluate((got) => [...document.querySelectorAll("[data-k]")].filter((e) => !got.includes(e.dataset.k)).map((e) => `${e.tagName} ${e.getAttribute("aria-label") ?? e.textContent?.slice(0, 30)}`), [...seen]);
      throw new Error(`${where}: ${seen.size} of ${want} controls reached by Tab; not: ${missed.join(", ")}`);
    }
  };

  await check("every control is reached by the keyboard with a visible focus, and every input has a label", async () => {
    for (const [where, heading, hasInputs] of [
      ["/#/", "Apps", true],
      [`/#/p/${encodeURIComponent(app.id)}/settings`, "Settings", true],
      [`/#/p/${encodeURIComponent(app.id)}/backups`, "Backups", true],
      ["/#/settings", "Settings", true],
      ["/#/ai", "AI tools", true],
      ["/#/machines", "Machines", true],
      ["/#/machines/health", "Health of this computer", false],
    ]) await keyboardAndLabels(page, d.origin + where, heading, hasInputs);
  });

  await check("the main screens hold their layout at phone width", async () => {
    const p = await signedIn(phone);
    for (const [name, where, heading] of [
      ["apps-phone", "/#/", "Apps"],
      ["app-phone", `/#/p/${encodeURIComponent(app.id)}`, "Overview"],
      ["settings-phone", `/#/p/${encodeURIComponent(app.id)}/settings`, "Settings"],
      ["ai-phone", "/#/ai", "AI tools"],
      ["settings-screen-phone", "/#/settings", "Settings"],
      ["machines-phone", "/#/machines", "Machines"],
      ["health-phone", "/#/machines/health", "Health of this computer"],
      ["backend-phone", `/#/p/${encodeURIComponent(app.id)}/backend`, "Backend"],
      ["logs-phone", `/#/p/${encodeURIComponent(app.id)}/logs`, "Logs"],
      ["backups-phone", `/#/p/${encodeURIComponent(app.id)}/backups`, "Backups"],
      ["about-phone", "/#/about", "About Quorvane"],
      ["limits-phone", "/#/limits", "What Quorvane can't do"],
    ]) {
      await p.goto(d.origin + where);
      await p.getByRole("heading", { name: heading, exact: true }).waitFor();
      // The side bar is a bar along the bottom.
      const bar = await p.locator("nav.side").boundingBox();
      expect(bar && bar.y + bar.height >= phone.height - 2 && bar.height < 120, `${name}: side bar at ${JSON.stringify(bar)}`);
      await shot(p, name);
    }
    await p.context().close();
  });

  await check("an unknown fragment shows the apps list, and a reload keeps the screen", async () => {
    await page.goto(d.origin + "/#/no/such/screen");
    await page.getByRole("heading", { name: "Apps", exact: true }).waitFor();
    // An agent request that does not exist: the page says what the daemon says.
    const direct = await api("GET", "/approvals/no-such-request");
    expect(direct.status >= 400, `the daemon found no-such-request: ${direct.text}`);
    await page.goto(d.origin + "/#/approve/no-such-request");
    const line = page.locator("main").getByRole("alert");
    await line.waitFor();
    if (direct.json?.sentence) expect((await line.innerText()).startsWith(direct.json.sentence), `said ${await line.innerText()}`);
    await page.goto(appUrl("/logs"));
    await page.getByRole("heading", { name: "Logs" }).waitFor();
    await page.reload();
    await page.getByRole("heading", { name: "Logs" }).waitFor();
  });

  await check("the connect screen: allowed at the computer with the owner's choice; online an access token signs in for that request only, and it is refused", async () => {
    const port = d.onlinePort();
    expect(port > 0, "the online address is not open");
    const origin = `https://${ONLINE_NAME}`;
    const visitor = "198.51.100.20";
    const at = (method, path, headers = {}, body) => atOnline(port, { method, path, headers, body, visitor });
    const reg = await at("POST", "/oauth/register", { "Content-Type": "application/json" },
      JSON.stringify({ client_name: "Agent Desk", redirect_uris: [CALLBACK], grant_types: ["authorization_code", "refresh_token"], token_endpoint_auth_method: "none" }));
    equal(reg.status, 201, `registration: ${reg.text}`);
    const client = JSON.parse(reg.text).client_id;
    const verifier = randomBytes(32).toString("base64url");
    const challenge = createHash("sha256").update(verifier).digest("base64url");
    const ask = async (state) => {
      const q = new URLSearchParams({ response_type: "code", client_id: client, redirect_uri: CALLBACK, code_challenge: challenge, code_challenge_method: "S256", state, scope: "deploy", resource: `${origin}/mcp` });
      const a = await at("GET", `/oauth/authorize?${q}`);
      equal(a.status, 302, `authorize: ${a.text}`);
      const m = /^https:\/\/dash\.test\/#\/authorize\/(oar_[0-9a-f]{32})$/.exec(a.headers.location ?? "");
      expect(m, `sent to ${a.headers.location}`);
      return m[1];
    };

    // At the computer, signed in: the owner's choice goes into the code.
    const first = await ask("st-1");
    const back = page.waitForRequest((r) => r.url().startsWith(CALLBACK));
    back.catch(() => {});
    await page.goto(`${d.origin}/#/authorize/${first}`);
    const f = page.getByRole("form", { name: "What it may do" });
    await f.waitFor();
    await page.getByText("Agent Desk").first().waitFor();
    await f.getByLabel("What it may do").selectOption("read");
    await f.getByLabel("For how long").selectOption("7d");
    await f.getByLabel("Name of the connection").fill("desk-walk");
    await shot(page, "connect-desktop");
    await f.getByRole("button", { name: "Allow", exact: true }).click();
    const answer = new URL((await back).url());
    equal(answer.searchParams.get("state"), "st-1", "state sent back");
    const code = answer.searchParams.get("code") ?? "";
    equal(code.length, 43, `code in ${answer}`);
    const t = await at("POST", "/oauth/token", { "Content-Type": "application/x-www-form-urlencoded" },
      new URLSearchParams({ grant_type: "authorization_code", code, client_id: client, redirect_uri: CALLBACK, code_verifier: verifier }).toString());
    equal(t.status, 200, `exchange: ${t.text}`);
    equal(JSON.parse(t.text).scope, "read", "the scope chosen on the page");
    const listed = (await api("GET", "/tokens")).json.tokens.find((x) => x.name === "desk-walk");
    expect(listed && listed.scope === "read", `the connected app as listed: ${JSON.stringify(listed)}`);

    // Online with no session: a wrong token is refused with its catalogue
    // id, a real one opens this request only, and the owner refuses.
    const made = await api("POST", "/tokens", { name: "connect-walk", kind: "app", scope: "read", expires: "1d", apps: [app.id], ask_first: false });
    equal(made.status, 201, `token: ${made.text}`);
    const second = await ask("st-2");
    const front = await startFront(root, d.onlinePort);
    onCleanup(() => front.close());
    front.visitor = "198.51.100.21";
    const p = await newPage(phone, origin);
    try {
    await p.goto(`${origin}/#/authorize/${second}`);
    await p.getByText("Agent Desk wants to connect to", { exact: false }).waitFor();
    await shot(p, "connect-signin-phone");
    await keyboardAndLabels(p, `${origin}/#/authorize/${second}`, "Connect an AI tool", true);
    const tf = p.getByRole("form", { name: "Sign in with an access token" });
    await tf.getByLabel("Access token").fill("qvt_" + "A".repeat(43));
    await tf.getByRole("button", { name: "Use the token" }).click();
    await tf.locator(".err-id").filter({ hasText: "QV-TOKENS-001" }).waitFor();
    await tf.getByLabel("Access token").fill(made.json.token);
    await tf.getByRole("button", { name: "Use the token" }).click();
    await p.getByText("the access token connect-walk (app)").waitFor();
    await p.getByLabel(app.name, { exact: true }).waitFor();
    equal(await p.evaluate(() => sessionStorage.getItem("quorvane-session")), null, "the connect session was stored");
    await shot(p, "connect-phone");
    const refused = p.waitForRequest((r) => r.url().startsWith(CALLBACK));
    refused.catch(() => {});
    await p.getByRole("button", { name: "Don\u2019t allow" }).click();
    const no = new URL((await refused).url());
    equal([no.searchParams.get("error"), no.searchParams.get("state")], ["access_denied", "st-2"], `refusal ${no}`);

    // Online with the dashboard's password instead: the page comes back to
    // the request, signed in, and allows it.
    const third = await ask("st-3");
    const q = await newPage(desktop, origin);
    await q.goto(`${origin}/#/authorize/${third}`);
    const pf = q.getByRole("form", { name: "Sign in with the password" });
    await pf.getByLabel("User name").fill("owner");
    await pf.getByLabel("Password").fill("longenough");
    await pf.getByRole("button", { name: "Sign in" }).click();
    const cf = q.getByRole("form", { name: "What it may do" });
    await cf.waitFor();
    equal(new URL(q.url()).hash, `#/authorize/${third}`, "the screen after signing in");
    expect(await q.evaluate(() => sessionStorage.getItem("quorvane-session")), "the password's session is not stored");
    const allowed = q.waitForRequest((r) => r.url().startsWith(CALLBACK));
    allowed.catch(() => {});
    await cf.getByRole("button", { name: "Allow", exact: true }).click();
    const yes = new URL((await allowed).url());
    equal([yes.searchParams.get("state"), (yes.searchParams.get("code") ?? "").length], ["st-3", 43], `allowed ${yes}`);
    await q.context().close();
    } finally {
      await p.context().close();
      await front.close();
    }
    equal((await api("DELETE", "/tokens/connect-walk")).status, 204, "clean-up revoke");
  });

  await check("the online address: sign-in form, wrong password, lock-out, success, sign-out, a lapsed session and no daemon", async () => {
    // The sign-in that "Open from anywhere" was turned on with above.
    const owner = { username: "owner", password: "longenough" };
    const opened = async () => {
      for (let i = 0; i < 100 && !d.onlinePort(); i++) await sleep(100);
      expect(d.onlinePort() > 0, "the online address is not open");
      return d.onlinePort();
    };
    const port = await opened();
    const front = await startFront(root, d.onlinePort);
    onCleanup(() => front.close());
    const origin = `https://${ONLINE_NAME}`;
    for (const [viewport, suffix] of [[desktop, "desktop"], [phone, "phone"]]) {
      const p = await newPage(viewport, origin);
      await p.goto(origin + "/#/ai");
      await p.getByRole("heading", { name: "Quorvane" }).waitFor();
      await shot(p, `signin-${suffix}`);
      await p.context().close();
    }
    const p = await newPage(desktop, origin);
    await keyboardAndLabels(p, origin + "/#/ai", "Quorvane", true);
    await p.goto(origin + "/#/ai");
    const signIn = async (u, pw) => {
      await p.getByLabel("User name").fill(u);
      await p.getByLabel("Password").fill(pw);
      await p.getByRole("button", { name: "Sign in" }).click();
    };
    const said = (text) => p.getByRole("alert").filter({ hasText: text }).waitFor();
    await signIn(owner.username, "wrong");
    await said("Wrong username or password.");
    // Nine more wrong tries from the same visitor, two at a time, lock it out;
    // then even the right password is refused there.
    for (let i = 0; i < 9; i += 2) {
      const tries = [i, i + 1].filter((n) => n < 9).map(() =>
        atOnline(port, {
          method: "POST",
          path: "/ui/login",
          headers: { Origin: origin, "Content-Type": "application/json" },
          body: JSON.stringify({ username: owner.username, password: "wrong" }),
          visitor: front.visitor,
        }),
      );
      for (const r of await Promise.all(tries)) equal(r.status, 401, "a wrong try");
    }
    await signIn(owner.username, owner.password);
    await said("Too many tries from here. Try again in 15 minutes.");
    expect((await p.evaluate(() => sessionStorage.getItem("quorvane-session"))) === null, "a session while locked out");

    // Another visitor signs in; the page reloads at "/" with the fragment kept.
    front.visitor = "198.51.100.8";
    await signIn(owner.username, owner.password);
    await p.getByRole("heading", { name: "AI tools", exact: true }).waitFor();
    equal(new URL(p.url()).hash, "#/ai", "fragment after sign-in");
    equal(new URL(p.url()).pathname, "/", "path after sign-in");
    const s = await p.evaluate(() => sessionStorage.getItem("quorvane-session"));
    expect(s && s.length >= 40, "no session stored");
    await shot(p, "ai-online-desktop");
    // At phone width the bottom bar keeps "Sign out" in reach.
    const ph = await newPage(phone, origin);
    await ph.goto(origin + "/#/");
    await ph.getByLabel("User name").fill(owner.username);
    await ph.getByLabel("Password").fill(owner.password);
    await ph.getByRole("button", { name: "Sign in" }).click();
    await ph.getByRole("heading", { name: "Apps", exact: true }).waitFor();
    const out = await ph.getByRole("button", { name: "Sign out" }).boundingBox();
    expect(out && out.y + out.height <= phone.height && out.x + out.width <= phone.width, `sign out at ${JSON.stringify(out)}`);
    await shot(ph, "apps-online-phone");
    await ph.context().close();

    // What only the computer itself may do is left out here.
    await p.goto(origin + "/#/settings");
    await p.getByRole("heading", { name: "Settings", exact: true }).waitFor();
    equal(await p.locator("#remote").count(), 0, "Open from anywhere shown online");
    await p.locator("#bring-back").getByText("This can only be done on the computer itself.").waitFor();
    equal(await p.getByRole("button", { name: /^Remove / }).count(), 0, "places removable online");
    await shot(p, "settings-screen-online-desktop");

    // Sign out leaves for "/", then in again.
    await p.getByRole("button", { name: "Sign out" }).click();
    await p.getByLabel("User name").waitFor();
    equal(await p.evaluate(() => sessionStorage.getItem("quorvane-session")), null, "session after sign-out");
    equal(new URL(p.url()).hash, "", "fragment after sign-out");
    await signIn(owner.username, owner.password);
    await p.getByRole("heading", { name: "Apps", exact: true }).waitFor();

    // Setting the sign-in anew at the computer ends every online session:
    // the page's next call is refused, it says so and drops the session.
    equal((await api("PUT", "/remote", owner)).status, 200, "sign-in set anew");
    await opened();
    await p.goto(origin + "/#/ai");
    await said("You were signed out. Reload the page to sign in again.");
    equal(await p.evaluate(() => sessionStorage.getItem("quorvane-session")), null, "a lapsed session is removed");
    await p.reload();
    await p.getByLabel("User name").waitFor();

    // No front: the computer can't be reached.
    await front.close();
    await signIn(owner.username, owner.password);
    await said("Quorvane can't be reached right now. Is its computer on?");
    await p.context().close();
  });

  await check("nothing was fetched from outside the dashboard", async () => equal(outside, [], "requests elsewhere"));
  console.log(`  screenshots in ${out}`);
  return 0;
}

// A bound for the whole walk, cleanup included.
const watchdog = setTimeout(async () => {
  console.log("not ok - the walk took longer than 8 minutes");
  await cleanup();
  process.exit(1);
}, 480_000);
// A stray failure outside a check still takes the walk's daemon, user,
// mount and browser with it.
for (const ev of ["unhandledRejection", "uncaughtException"]) {
  process.on(ev, async (e) => {
    console.log(`not ok - the walk broke: ${e?.stack ?? e}`);
    await cleanup();
    process.exit(1);
  });
}
for (const sig of ["SIGINT", "SIGTERM"]) {
  process.on(sig, async () => {
    await cleanup();
    process.exit(1);
  });
}

let code = 1;
try {
  code = await main();
} catch (e) {
  console.log(`not ok - the walk could not run: ${e.stack ?? e}`);
  code = 1;
} finally {
  await cleanup();
  clearTimeout(watchdog);
}
if (code === SKIP) process.exit(SKIP);
const failed = results.filter(([, e]) => e).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed || code ? 1 : 0);
