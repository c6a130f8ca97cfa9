// Opens every screen in Debian's Chromium (headless) against a server that
// serves the UI and its API, checks that each draws without console errors,
// and saves a screenshot of each.
//   node e2e/screens.mjs BASE_URL OUT_DIR
import { check, collectErrors, finish, openPage } from "./browser.mjs";
import { mkdir } from "node:fs/promises";

const base = process.argv[2];
const out = process.argv[3] ?? "e2e-out";
await mkdir(out, { recursive: true });

const { browser, page, errors } = await openPage();

async function shot(name, url, ready) {
  const t0 = Date.now();
  await page.goto(base + url);
  await page.waitForSelector(ready, { timeout: 10000 });
  const ms = Date.now() - t0;
  await page.screenshot({ path: `${out}/${name}.png`, fullPage: true });
  console.log(`${name}: ${ms} ms`);
}

const rows = (sel) => page.locator(sel).count();

await shot("devices", "/", "[data-testid=device-row]");
check((await rows("[data-testid=device-row]")) === 100, "the device list shows one page of 100");
// Paging pushes the page into the URL; a filter replaces it and narrows the list.
await page.click("text=Next");
await page.waitForURL(/page=2/);
await page.selectOption("select[aria-label=State]", "down");
await page.waitForURL((u) => u.searchParams.get("state") === "down" && !u.searchParams.has("page"));
await page.waitForFunction(() =>
  [...document.querySelectorAll("[data-testid=device-row] [data-status]")].every((e) => e.getAttribute("data-status") === "down"),
);
await page.fill("[data-testid=device-search]", "core");
await page.waitForURL((u) => u.searchParams.get("q") === "core");
await page.click("text=Clear filters");
await page.waitForURL((u) => u.search === "");
// The navigation reaches every screen.
await page.click("[data-testid=nav-interfaces]:visible");
await page.waitForURL(/\/interfaces$/);
await page.click("[data-testid=nav-poller]:visible");
await page.waitForURL(/\/poller$/);
await page.click("[data-testid=nav-devices]:visible");
await page.waitForSelector("[data-testid=device-row]");
await shot("device", "/devices/sw-002", "[data-testid=if-row]");
check(/b\/s$/.test((await page.locator("[data-testid=if-row][data-ifname='ge-0/0/4'] td").nth(5).textContent()) ?? ""), "a port shows its live rate");
await page.click("[data-testid=if-row][data-ifname='ge-0/0/4']");
await page.waitForSelector("[data-testid=traffic-graph][data-ready=true]");
await page.screenshot({ path: `${out}/device-open-row.png`, fullPage: true });
// A device that is down: a note says so, and no port shows a status or a
// rate as if it were current.
await shot("device-down", "/devices/sw-006", "[data-testid=device-down-note]");
check(
  await page.evaluate(() =>
    [...document.querySelectorAll("[data-testid=if-row] [data-oper]")].every(
      (e) => e.getAttribute("data-oper") === "4" && e.hasAttribute("data-stale") && /not current/.test(e.getAttribute("title") ?? ""),
    ),
  ),
  "a down device's ports show their status as unknown, marked stale",
);
check(!/b\/s$/.test((await page.locator("[data-testid=if-row][data-ifname='ge-0/0/4'] td").nth(5).textContent()) ?? ""), "a down device's port shows no rate");
await shot("device-grid", "/devices/sw-002?graphs=true", "[data-testid=graph-card] [data-ready=true]");
// Every card of the grid mounts and answers, whether or not it was near the view.
await page.waitForFunction(() => {
  const cards = [...document.querySelectorAll("[data-testid=graph-card]")];
  return cards.length === 46 && cards.every((c) => {
    const st = c.querySelector("[data-testid=traffic-graph]")?.getAttribute("data-state");
    return st === "ready" || st === "unreliable" || c.querySelector("[data-testid=error-box]");
  });
});
// A graph refused with 429 shows its error in its own card, without a retry.
const refused = page.locator("[data-testid=graph-card][data-ifname='ge-0/0/45'] [data-testid=error-box]");
check(((await refused.textContent()) ?? "").includes("HTTP 429"), "a refused graph shows its error in its card");
const expected = /status of 4(04|29)/;
await shot("graph", "/graph/01jsw002if04?range=24h&p95=true&max=true", "[data-testid=traffic-graph][data-ready=true]");
const g = page.locator("[data-testid=traffic-graph]");
check((await g.getAttribute("data-partial-count")) === "1", "the graph reports its gap");
check(await page.locator("[data-testid=partial-list]").isVisible(), "the gap is listed under the graph");
check(/b\/s$/.test((await page.locator("[data-testid=legend-in] td").last().textContent()) ?? ""), "the legend gives the p95");
check((await page.textContent("[data-testid=traffic-graph]"))?.includes("Peak (within step)"), "max on shows the peak column");
// Dragging across the graph zooms through the URL.
const over = await page.locator("[data-testid=traffic-graph] .u-over").boundingBox();
await page.mouse.move(over.x + over.width * 0.4, over.y + 50);
await page.mouse.down();
await page.mouse.move(over.x + over.width * 0.6, over.y + 50, { steps: 5 });
await page.mouse.up();
await page.waitForSelector("[data-testid=traffic-graph][data-range=zoom][data-ready=true]");
const zoomed = new URL(page.url()).searchParams;
if (!zoomed.get("from") || !zoomed.get("to")) throw new Error(`zoom left no window in ${page.url()}`);
await page.screenshot({ path: `${out}/graph-zoomed.png`, fullPage: true });
await page.goBack();
await page.waitForSelector("[data-testid=traffic-graph][data-range='24h']");

await shot("device-missing", "/devices/no-such-device", "[data-testid=error-box]");
const box = await page.textContent("[data-testid=error-box]");
if (!box.includes("Not Found") || !box.includes("HTTP 404")) throw new Error(`error box reads ${box}`);

// Search by alias: the typed text reaches the URL and the hits.
await page.goto(base + "/interfaces");
await page.fill("[data-testid=interface-search]", "  acme ");
await page.waitForURL((u) => u.searchParams.get("q") === "acme");
await shot("interfaces", "/interfaces?q=acme", "[data-testid=hit-row]");
check(((await page.textContent("[data-testid=hit-count]")) ?? "").includes("(showing first 100)"), "the hit count says only the first 100 are shown");
await shot("poller", "/poller", "[data-testid=poller-row]");
// The poller's list of the whole fleet draws the rows near the view; the
// others appear as the page scrolls, and a sort orders all of them.
const fleet = (await (await fetch(base + "/api/v1/poller/health")).json()).devices;
check(fleet.length >= 1000, `the stand-in's poller knows ${fleet.length} devices`);
const drawnRows = () =>
  page.evaluate(() =>
    [...document.querySelectorAll("[data-testid=poller-row]")].map((r) => [Number(r.getAttribute("aria-rowindex")), r.querySelector("a")?.textContent]),
  );
check((await page.getAttribute("[data-testid=poller-table]", "aria-rowcount")) === String(fleet.length + 1), "the table counts every device");
check((await drawnRows()).length < 200, "the poller draws only the rows near the view");
await page.click("[data-testid=poller-table] th button:has-text('Device')");
const byName = fleet.map((d) => d.name).sort(new Intl.Collator("en", { numeric: true, sensitivity: "base" }).compare);
await page.waitForFunction((first) => document.querySelector("[data-testid=poller-row] a")?.textContent === first, byName[0]);
async function scrolledTo(fraction) {
  await page.evaluate((f) => window.scrollTo(0, (document.documentElement.scrollHeight - innerHeight) * f), fraction);
  await page.waitForFunction(
    (f) => {
      const rows = [...document.querySelectorAll("[data-testid=poller-row]")];
      return rows.some((r) => {
        const b = r.getBoundingClientRect();
        return b.top >= 0 && b.bottom <= innerHeight;
      }) && (f < 1 || rows.at(-1)?.getAttribute("aria-rowindex") === document.querySelector("[data-testid=poller-table]")?.getAttribute("aria-rowcount"));
    },
    fraction,
  );
  return drawnRows();
}
const middle = await scrolledTo(0.5);
check(
  middle.every(([i, name]) => byName[i - 2] === name) && middle[0][0] > 2 && middle.at(-1)[0] < fleet.length + 1,
  "rows in the middle of the list appear in their sorted place as the page scrolls there",
);
const end = await scrolledTo(1);
check(end.at(-1)[1] === byName.at(-1), `the last device by name is drawn at the end, not ${end.at(-1)[1]}`);
await page.screenshot({ path: `${out}/poller-end.png` });
await page.click("[data-testid=theme-toggle]");
await shot("devices-light", "/", "[data-testid=device-row]");
await shot("graph-light", "/graph/01jsw002if04?range=7d", "[data-testid=traffic-graph][data-ready=true]");
await page.click("[data-testid=theme-toggle]");
// At phone width every list keeps in view, without a sideways scroll, the
// columns an operator on call reads first, and a device's interfaces begin
// on its first screen. The phone's clock is in Berlin: the graph names it.
const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, timezoneId: "Europe/Berlin" });
const pp = await phone.newPage();
const phoneErrors = collectErrors(pp);
async function onPhone(name, url, table, columns) {
  await pp.goto(base + url);
  await pp.waitForSelector(`[data-testid=${table}] tbody tr[data-testid]`);
  const r = await pp.evaluate(
    ([table, columns]) => {
      const t = document.querySelector(`[data-testid=${table}]`);
      const shown = (e) => e.getBoundingClientRect().width > 0;
      const inView = (e) => shown(e) && e.getBoundingClientRect().right <= innerWidth;
      const heads = [...t.querySelectorAll("thead th")];
      const row = t.querySelector("tbody tr[data-testid]");
      return {
        page: document.documentElement.scrollWidth,
        table: [t.parentElement.scrollWidth, t.parentElement.clientWidth],
        missing: columns.filter((c) => !heads.some((th) => th.textContent.trim() === c && inView(th))),
        cellsOut: [...row.cells].filter((c) => shown(c) && !inView(c)).length,
      };
    },
    [table, columns],
  );
  check(r.page <= 390 && r.table[0] <= r.table[1] && r.cellsOut === 0, `${name} scrolls sideways at 390 px: ${JSON.stringify(r)}`);
  check(r.missing.length === 0, `${name} at 390 px leaves out ${r.missing.join(", ")}`);
  await pp.screenshot({ path: `${out}/phone-${name}.png`, fullPage: true });
}
await onPhone("devices", "/", "devices-table", ["Status", "Name", "Ifaces down / total", "Last seen"]);
await onPhone("device", "/devices/sw-002", "interfaces-table", ["Port", "In", "Out", "Util"]);
check(
  await pp.evaluate(() => document.querySelector("[data-testid=interfaces-table] tbody tr").getBoundingClientRect().top < innerHeight),
  "the device's first interface is on its first screen",
);
check(!(await pp.isVisible("text=System description")), "a phone folds the device's longer fields");
await pp.click("[data-testid=device-more]");
check(await pp.isVisible("text=System description"), "More details shows the folded fields");
await onPhone("interfaces", "/interfaces?q=acme", "interfaces-hits", ["Status", "Port", "In", "Out"]);
check(
  /^access-sw-2 · Acme Corp uplink 0$/.test((await pp.locator("[data-testid=hit-row] [data-testid=folded-line]").first().textContent()) ?? ""),
  "a hit names its device and alias under its port",
);
await onPhone("poller", "/poller", "poller-table", ["Device", "State", "Last cycle", "Failures"]);
// What the charts write on their canvas: the time axis reads 24-hour times
// and dates in one order only.
await pp.addInitScript(() => {
  window.__drawnTexts = [];
  const fillText = CanvasRenderingContext2D.prototype.fillText;
  CanvasRenderingContext2D.prototype.fillText = function (text, ...rest) {
    window.__drawnTexts.push(String(text));
    return fillText.call(this, text, ...rest);
  };
});
await pp.goto(base + "/graph/01jsw002if04?range=24h");
await pp.waitForSelector("[data-testid=traffic-graph][data-ready=true]");
const zone = (await pp.textContent("[data-testid=graph-zone]")) ?? "";
check(/^Times in Europe\/Berlin \(UTC\+0[12]:00\)$/.test(zone), `the graph names its time zone: ${zone}`);
const texts = await pp.evaluate(() => window.__drawnTexts);
check(
  texts.some((t) => /^\d\d:00$/.test(t)) && texts.some((t) => /^\d{4}-\d\d-\d\d$/.test(t)) && !texts.some((t) => /\d(am|pm)\b|\d+\/\d+\/\d+/i.test(t)),
  `the time axis reads 24-hour times and whole dates: ${JSON.stringify(texts)}`,
);
const plot = await pp.locator("[data-testid=traffic-graph] .u-over").boundingBox();
await pp.mouse.move(plot.x + plot.width / 2, plot.y + 40);
await pp.waitForFunction(() =>
  /\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\+0[12]:00/.test(document.querySelector("[data-testid=traffic-graph]")?.textContent ?? ""),
);
await pp.screenshot({ path: `${out}/phone-graph.png`, fullPage: true });
await phone.close();
errors.push(...phoneErrors);
// The browser logs the refused answers the checks above asked for.
await finish(browser, errors, expected);
