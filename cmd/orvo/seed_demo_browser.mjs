// After seed-demo: the UI lists the ten devices and draws a week of one
// interface's traffic. Run by the seed-demo end-to-end test.
//   node seed_demo_browser.mjs BASE_URL SLUG IFNAME OUT_DIR
// PLAYWRIGHT names playwright-core's module (ui/node_modules).
const { chromium } = await import(process.env.PLAYWRIGHT);
import { mkdir } from "node:fs/promises";

const [base, slug, ifname, out] = process.argv.slice(2);
await mkdir(out, { recursive: true });
function check(ok, what) {
  if (!ok) throw new Error(what);
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"],
});
const errors = [];
const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
page.on("pageerror", (e) => errors.push(String(e)));

await page.goto(base + "/");
await page.waitForFunction(() => document.querySelectorAll("[data-testid=device-row]").length === 10, null, { timeout: 30000 });
await page.screenshot({ path: `${out}/seed-demo-devices.png`, fullPage: true });

await page.click(`[data-testid=device-row][data-slug='${slug}'] a`);
await page.waitForSelector(`[data-testid=if-row][data-ifname='${ifname}']`, { timeout: 30000 });
await page.click(`[data-testid=if-row][data-ifname='${ifname}']`);
await page.waitForSelector("[data-testid=open-graph]");
await page.click("[data-testid=open-graph]");
await page.waitForSelector("[data-testid=traffic-graph][data-state=ready][data-ready=true]", { timeout: 30000 });
await page.click("[data-testid=range-7d]");
await page.waitForURL((u) => u.searchParams.get("range") === "7d");
await page.waitForSelector("[data-testid=traffic-graph][data-range='7d'][data-state=ready][data-ready=true]", { timeout: 30000 });
await page.screenshot({ path: `${out}/seed-demo-week.png`, fullPage: true });
// The whole week has traffic: back-filled history joined to the live samples.
const graph = page.locator("[data-testid=traffic-graph][data-range='7d']");
const points = Number(await graph.getAttribute("data-points"));
const inPoints = Number(await graph.getAttribute("data-in-points"));
const partial = Number(await graph.getAttribute("data-partial-count"));
check(points > 0 && inPoints >= 0.95 * points, `the week has traffic in ${inPoints} of ${points} points`);
check(partial === 0, `the week has ${partial} partial stretches`);
await browser.close();

check(errors.length === 0, "console errors:\n" + errors.join("\n"));
console.log("seed-demo browser run: ok");
