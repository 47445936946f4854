// One publish through the page, followed to its end, against a daemon that
// someone else runs (a test that has the sandbox, with its own containerd
// and namespace): the page opens from a ticket, packs the folder, takes the
// risk notice and follows the job it starts until it is published. What it
// saw goes to standard output as one JSON line; screenshots go to --out.
//
//   node test/browser/road.mjs --url <ticket address> --folder <folder> --out <folder>
import { mkdirSync } from "node:fs";
import { basename, join } from "node:path";
import { chromium } from "playwright-core";
import { args } from "./harness.mjs";

const opt = args(process.argv.slice(2));
// args() makes every value a path; the ticket address is not one.
const url = process.argv[process.argv.indexOf("--url") + 1];

async function main() {
  mkdirSync(opt.out, { recursive: true });
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, timeout: 60_000, args: ["--no-sandbox"] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    page.setDefaultTimeout(30_000);
    const origin = new URL(url).origin;
    const outside = [];
    page.on("request", (r) => {
      const u = r.url();
      if (!u.startsWith(origin + "/") && !u.startsWith("data:") && !u.startsWith("blob:")) outside.push(u);
    });
    await page.goto(url);
    await page.waitForFunction(() => sessionStorage.getItem("quorvane-session"));
    // A first visit shows the risk notice, which the owner accepts here.
    const welcome = page.getByRole("heading", { name: "Welcome to Quorvane" });
    const apps = page.getByRole("heading", { name: "Apps", exact: true });
    await welcome.or(apps).first().waitFor();
    const accepted = await welcome.isVisible();
    if (accepted) {
      await page.getByRole("button", { name: "I understand", exact: true }).click();
      await page.goto(origin + "/#/");
    }
    await apps.waitFor();
    await page.locator("#pick-folder").setInputFiles(opt.folder);
    // The page goes to the job it started.
    await page.waitForURL(/#\/p\/[^/]+\/publish$/, { timeout: 120_000 });
    const app = decodeURIComponent(page.url().match(/#\/p\/([^/]+)\/publish$/)[1]);
    // The publish's own state line; the Tailscale sign-in box beside it is a
    // status region too, empty unless a door asks for a step.
    const status = page.locator('p[role="status"]');
    // A build and a first start under gVisor take minutes on a loaded machine.
    await page.getByText(/^(Published\.|The publish failed\.|Cancelled\.)$/).waitFor({ timeout: 900_000 });
    const ended = await status.innerText();
    const steps = await page.locator("ol.steps li").evaluateAll((lis) => lis.map((li) => ({ text: li.firstChild?.textContent ?? "", done: li.classList.contains("done") })));
    const error = await page.getByRole("alert").allInnerTexts();
    const log = await page.getByLabel("Build log").innerText();
    await page.screenshot({ path: join(opt.out, "publish-done-desktop.png"), fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: join(opt.out, "publish-done-phone.png"), fullPage: true });
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    // The way back to the app, as a visitor of the page would take it.
    let appHeading = "";
    if (ended === "Published.") {
      await page.getByRole("link", { name: "Go to the app" }).click();
      await page.waitForURL(/#\/p\/[^/]+$/);
      // An app is named after its folder.
      const heading = page.getByRole("heading", { name: basename(opt.folder), exact: true }).first();
      await heading.waitFor();
      appHeading = await heading.innerText();
    }
    console.log(JSON.stringify({ accepted, app, ended, steps, error, log_lines: log.split("\n").filter(Boolean).length, log_raw: /^\{"time"/m.test(log), wide, outside, app_heading: appHeading }));
  } catch (e) {
    await page.screenshot({ path: join(opt.out, "failed.png"), fullPage: true }).catch(() => {});
    console.error(`at ${page.url()}:\n${(await page.locator("body").innerText().catch(() => "")).slice(0, 2000)}`);
    throw e;
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(String(e.stack ?? e));
  process.exit(1);
});
