// An app's Backend tab in the page, against a daemon that someone else runs
// with the sandbox on: the Backend is turned on with the page's own switch,
// and then each control of the tab is used once, at desktop and at phone
// width. After each, what the daemon holds is read through the API with the
// page's own session, and the page must show that. A refusal must be shown
// in the daemon's own words. What it saw goes to standard output as one JSON
// line; screenshots go to --out.
//
//   node test/browser/backend.mjs --url <ticket address> --app <app id> --out <folder>
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { apiWith, args } from "./harness.mjs";

const opt = args(process.argv.slice(2));
// args() makes every value a path; these two are not.
const url = process.argv[process.argv.indexOf("--url") + 1];
const app = process.argv[process.argv.indexOf("--app") + 1];
const desktop = { width: 1280, height: 800 };
const phone = { width: 390, height: 844 };

function expect(cond, what) {
  if (!cond) throw new Error(what);
}
function equal(got, want, what) {
  if (JSON.stringify(got) !== JSON.stringify(want)) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

async function main() {
  mkdirSync(opt.out, { recursive: true });
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, timeout: 60_000, args: ["--no-sandbox"] });
  const page = await browser.newPage({ viewport: desktop });
  const seen = { controls: [], shots: [], outside: [] };
  try {
    page.setDefaultTimeout(30_000);
    const origin = new URL(url).origin;
    page.on("request", (r) => {
      const u = r.url();
      if (!u.startsWith(origin + "/") && !u.startsWith("data:") && !u.startsWith("blob:")) seen.outside.push(u);
    });
    await page.goto(url);
    await page.waitForFunction(() => sessionStorage.getItem("quorvane-session"));
    const api = apiWith(origin, await page.evaluate(() => sessionStorage.getItem("quorvane-session")));
    const id = encodeURIComponent(app);
    const view = async () => (await api("GET", `/projects/${id}/backend`)).json;
    const tab = `${origin}/#/p/${id}/backend`;
    const open = async (hash = tab) => {
      await page.goto("about:blank");
      await page.goto(hash);
    };
    const shot = async (name) => {
      await page.screenshot({ path: join(opt.out, `${name}.png`), fullPage: true });
      const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      expect(wide <= 1, `${name}: the page is ${wide} px wider than the window`);
      seen.shots.push(name);
    };
    // The section of the tab under a heading.
    const part = (name) => page.locator("section", { has: page.getByRole("heading", { name, exact: false }) }).last();
    const chipOf = (name) => part(name).getByRole("heading", { name, exact: false }).locator(".chip");
    // A refusal the page shows is the daemon's own sentence and id for the same call.
    const saysRefusal = async (where, call, what) => {
      const direct = await api(...call);
      expect(direct.status >= 400 && direct.json?.id && direct.json?.sentence, `${what}: the daemon answered ${direct.status} ${direct.text}`);
      const line = where.getByRole("alert").filter({ hasText: direct.json.sentence }).first();
      await line.waitFor();
      equal(await line.innerText(), `${direct.json.sentence} ${direct.json.id}`, what);
    };
    // Each answer is awaited before the page is read, so that no earlier line is taken for it.
    const answered = (method, path, act, timeout = 180_000) =>
      Promise.all([page.waitForResponse((r) => r.request().method() === method && new URL(r.url()).pathname === `/v1/projects/${id}/backend${path}`, { timeout }), act()]).then(([r]) => r);
    const did = (name, how) => seen.controls.push({ name, how });

    // Off, then on with the page's switch. The first start fetches the
    // Backend's images and makes its database: minutes under gVisor.
    await open();
    await chipOf("Backend").filter({ hasText: "Off" }).waitFor();
    equal((await view()).on, false, "the Backend before the switch");
    await shot("backend-off-desktop");
    const on = await answered("PUT", "", () => page.getByRole("button", { name: "Turn the Backend on" }).click(), 1_200_000);
    if (!on.ok()) {
      await saysRefusal(part("Backend"), ["PUT", `/projects/${id}/backend`, { on: true }], "turning the Backend on");
      throw new Error(`the Backend was not turned on: ${await on.text()}`);
    }
    await page.getByRole("heading", { name: "API keys" }).waitFor();
    equal((await view()).on, true, "the Backend after the switch");
    await chipOf("Backend").filter({ hasText: "On" }).waitFor();
    did("backend", "on");

    // The keys: the publishable one as the daemon has it; the secret one
    // once, on asking; a new key only after the confirmation.
    const keys = async (secret = false) => (await api("GET", `/projects/${id}/backend/keys${secret ? "?secret=true" : ""}`)).json;
    const pub = page.locator('code[data-key="publishable"]');
    const k0 = await keys(true);
    await pub.filter({ hasText: k0.publishable_key }).waitFor();
    expect(!(await page.content()).includes(k0.secret_key), "the secret key is on the page before it was asked for");
    await page.getByRole("button", { name: "Show the secret key once" }).click();
    equal(await page.locator('code[data-key="secret"]').innerText(), k0.secret_key, "the secret key shown");
    await page.getByRole("button", { name: "Show the secret key once" }).waitFor({ state: "hidden" });
    did("keys", "secret shown once");
    const rotate = page.getByRole("form", { name: "Make a new key" });
    await rotate.getByLabel("Key", { exact: true }).selectOption("publishable");
    await rotate.getByRole("button", { name: "Make a new key" }).click();
    await rotate.getByRole("button", { name: "Keep the old one" }).click();
    equal((await keys()).publishable_key, k0.publishable_key, "a key kept is the old one");
    await rotate.getByRole("button", { name: "Make a new key" }).click();
    const rotated = await answered("POST", "/keys/rotate", () => rotate.getByRole("button", { name: "Yes, make the new key" }).click());
    if (rotated.ok()) {
      const k1 = await keys();
      expect(k1.publishable_key && k1.publishable_key !== k0.publishable_key, "the publishable key is the old one");
      await pub.filter({ hasText: k1.publishable_key }).waitFor();
      await rotate.getByText("A new publishable key is in use.").waitFor();
      // The secret key is offered again, for whoever rotates it next.
      await page.getByRole("button", { name: "Show the secret key once" }).waitFor();
    } else await saysRefusal(rotate, ["POST", `/projects/${id}/backend/keys/rotate`, { key: "publishable" }], "a new publishable key");
    did("keys", `rotate publishable: ${rotated.status()}`);

    // Sign-in: e-mail confirmation, one redirect added and removed, one
    // the daemon refuses.
    const signIn = part("Sign-in");
    const confirm = signIn.getByLabel("New users confirm their e-mail address");
    const confirmWas = (await view()).auth.confirm_email;
    equal(await confirm.isChecked(), confirmWas, "the e-mail confirmation shown");
    const flipped = await answered("PUT", "/auth", () => confirm.click());
    if (flipped.ok()) {
      equal((await view()).auth.confirm_email, !confirmWas, "the e-mail confirmation kept");
      await page.waitForFunction((want) => document.querySelector("#a-confirm")?.checked === want, !confirmWas);
    } else await saysRefusal(part("Sign-in"), ["PUT", `/projects/${id}/backend/auth`, { confirm_email: !confirmWas }], "e-mail confirmation");
    did("auth", `confirm_email ${!confirmWas}: ${flipped.status()}`);
    const redirect = "https://shop.example.com/welcome";
    const redirects = () => part("Sign-in").getByRole("list", { name: "Redirect addresses" });
    await part("Sign-in").getByRole("form", { name: "Add a redirect address" }).getByLabel("Address").fill(redirect);
    const added = await answered("PUT", "/auth", () => part("Sign-in").getByRole("button", { name: "Add the address" }).click());
    if (added.ok()) {
      expect((await view()).auth.redirects.includes(redirect), "the redirect is not kept");
      await redirects().getByText(redirect, { exact: true }).waitFor();
      await answered("PUT", "/auth", () => part("Sign-in").getByRole("button", { name: `Remove ${redirect}` }).click());
      expect(!(await view()).auth.redirects.includes(redirect), "the redirect stayed");
      await redirects().getByText("No other addresses.").waitFor();
    } else await saysRefusal(part("Sign-in"), ["PUT", `/projects/${id}/backend/auth`, { add_redirect: redirect }], "a redirect");
    did("auth", `redirect: ${added.status()}`);
    // An address that is not http or https, in the daemon's words.
    await part("Sign-in").getByRole("form", { name: "Add a redirect address" }).getByLabel("Address").fill("ftp://shop.example.com/");
    const bad = await answered("PUT", "/auth", () => part("Sign-in").getByRole("button", { name: "Add the address" }).click());
    expect(!bad.ok(), "an ftp redirect was taken");
    await saysRefusal(part("Sign-in"), ["PUT", `/projects/${id}/backend/auth`, { add_redirect: "ftp://shop.example.com/" }], "an ftp redirect");
    await chipOf("Sign-in").filter({ hasText: "Failing" }).waitFor();
    did("auth", "redirect refused");

    // The three switches: each flipped once, its state after as the
    // daemon holds it.
    for (const [key, label] of [
      ["storage", "File storage"],
      ["realtime", "Live updates"],
      ["functions", "Functions"],
    ]) {
      const was = !!(await view())[key]?.on;
      const word = `Turn ${label.toLowerCase()} ${was ? "off" : "on"}`;
      const r = await answered("PUT", `/${key}`, () => part(label).getByRole("button", { name: word }).click());
      const now = (await view())[key];
      if (r.ok()) {
        equal(!!now.on, !was, `${label} after the switch`);
        // A service switched on may be up by the time the page is read.
        await chipOf(label).filter({ hasText: now.on ? /^(Starting|On)$/ : /^Off$/ }).waitFor();
        await part(label).getByRole("button", { name: `Turn ${label.toLowerCase()} ${was ? "on" : "off"}` }).waitFor();
      } else {
        equal(!!now.on, was, `${label} refused, yet changed`);
        await chipOf(label).filter({ hasText: "Failing" }).waitFor();
        await saysRefusal(part(label), ["PUT", `/projects/${id}/backend/${key}`, { on: !was }], label);
      }
      did(key, `${!was}: ${r.status()}`);
    }

    // The Studio: its state from the view and the command that opens it.
    const v = await view();
    await chipOf("Studio").filter({ hasText: v.studio?.running ? "On" : "Off" }).waitFor();
    const name = (await api("GET", `/projects/${id}`)).json.name;
    equal(await page.locator('code[data-command="studio"]').innerText(), `quorvane backend ${name} studio`, "the Studio's command");
    did("studio", "command");

    // The import: an address that is no hosted project's is refused before
    // anything is read, and no import is recorded.
    const imp = page.getByRole("form", { name: "Import a hosted project" });
    await page.locator("[data-import]").getByText("No import yet.").waitFor();
    const wrong = "postgresql://someone:pw@db.qvt-nowhere.test/postgres";
    await imp.getByLabel("Database connection string").fill(wrong);
    const started = await answered("POST", "/import", () => imp.getByRole("button", { name: "Start the import" }).click());
    expect(!started.ok(), "an import from nowhere was started");
    await saysRefusal(imp, ["POST", `/projects/${id}/backend/import`, { database_url: wrong }], "the import");
    equal((await api("GET", `/projects/${id}/backend/import`)).json.state, "none", "the import's state");
    did("import", "refused");
    await open();
    await page.getByRole("heading", { name: "API keys" }).waitFor();
    await shot("backend-desktop");

    // A provider: its page, the secret never shown back, then removed.
    const provider = async (pr, label) => {
      await open(`${tab}/${pr}`);
      const f = page.getByRole("form", { name: `${label} sign-in` });
      await f.getByLabel("Client ID").fill(`qvt-${pr}-id`);
      await f.getByLabel("Client secret").fill(`qvt-${pr}-secret`);
      const put = await answered("PUT", `/auth/${pr}`, () => f.getByRole("button", { name: `Save and turn ${label} on` }).click());
      if (!put.ok()) {
        await saysRefusal(page.locator("section.backend"), ["PUT", `/projects/${id}/backend/auth/${pr}`, { client_id: `qvt-${pr}-id`, secret: `qvt-${pr}-secret` }], label);
        return put.status();
      }
      await page.getByText("Saved.").waitFor();
      equal((await view()).auth[pr], true, `${label} after saving`);
      await page.getByRole("heading", { name: `Sign in with ${label}` }).locator(".chip").filter({ hasText: "On" }).waitFor();
      equal(await f.getByLabel("Client secret").inputValue(), "", `${label}'s secret left in its field`);
      await open(`${tab}/${pr}`);
      await page.getByRole("heading", { name: `Sign in with ${label}` }).locator(".chip").filter({ hasText: "On" }).waitFor();
      expect(!(await page.content()).includes(`qvt-${pr}-secret`), `${label}'s secret is shown back`);
      await shot(`backend-${pr}-${page.viewportSize().width < 700 ? "phone" : "desktop"}`);
      await answered("DELETE", `/auth/${pr}`, () => page.getByRole("button", { name: `Remove ${label} sign-in` }).click());
      await page.getByText(`${label} sign-in is off.`).waitFor();
      equal((await view()).auth[pr], false, `${label} after removing`);
      return put.status();
    };
    did("github", `saved and removed: ${await provider("github", "GitHub")}`);

    // At phone width: the whole tab fits, and a control still works there.
    await page.setViewportSize(phone);
    await open();
    await page.getByRole("heading", { name: "API keys" }).waitFor();
    await shot("backend-phone");
    did("google", `saved and removed: ${await provider("google", "Google")}`);
    // The tab links to the provider pages with their state.
    await open();
    const providers = page.getByRole("list", { name: "Sign-in providers" });
    for (const label of ["Google", "GitHub"]) await providers.locator("li", { hasText: label }).locator(".chip").filter({ hasText: "Off" }).waitFor();
    console.log(JSON.stringify({ ok: true, ...seen, backend: await view() }));
  } catch (e) {
    await page.screenshot({ path: join(opt.out, "backend-failed.png"), fullPage: true }).catch(() => {});
    console.error(`at ${page.url()}:\n${(await page.locator("body").innerText().catch(() => "")).slice(0, 3000)}`);
    console.log(JSON.stringify({ ok: false, error: String(e.message ?? e), ...seen }));
    throw e;
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(String(e.stack ?? e));
  process.exit(1);
});
