// Drives every screen in Debian's Chromium (headless) against a real
// `orvo serve`: adds the SNMP agent given (net-snmp's snmpd on loopback) as a
// device, waits until it has been polled, then checks what each screen draws
// from the real API and saves a screenshot of each.
//   node e2e/serve.mjs BASE_URL OUT_DIR SNMP_PORT COMMUNITY
import { check, finish, openPage } from "./browser.mjs";
import { mkdir } from "node:fs/promises";

const [base, out, snmpPort, community] = process.argv.slice(2);
await mkdir(out, { recursive: true });


async function api(path, init) {
  const r = await fetch(base + path, init);
  const body = await r.json();
  check(r.ok, `${init?.method ?? "GET"} ${path}: ${r.status} ${JSON.stringify(body)}`);
  return body;
}

async function until(what, fn, seconds = 120) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const v = await fn();
    if (v) return v;
    check(Date.now() < end, `timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 1000));
  }
}

const added = await api("/api/v1/devices", {
  method: "POST",
  headers: { "Content-Type": "application/json" },
  body: JSON.stringify({
    name: "e2e-agent",
    addresses: ["127.0.0.1"],
    site: "lab",
    role: "edge",
    snmp: { version: "v2c", community, port: Number(snmpPort) },
  }),
});
const slug = added.slug;
check(added.interfaces.length > 0, "discovery found the agent's interfaces");

// Live rates need two polls; the graph needs a rate in the hot store.
const iface = await until("a polled interface with a rate", async () => {
  const d = await api(`/api/v1/devices/${slug}`);
  return d.interfaces.find((i) => !i.unreliable && i.in_bps !== null && i.oper_status === 1);
});
const iso = (ms) => new Date(ms).toISOString().slice(0, 19) + "Z";
await until("graph points", async () => {
  const to = Date.now() + 60e3;
  const g = await api(`/api/v1/graph?iface=${iface.id}&from=${iso(to - 3600e3)}&to=${iso(to)}`);
  return g.series.in.some((p) => p[1] !== null);
});

const { browser, page, errors } = await openPage();

async function shot(name, url, ready) {
  const t0 = Date.now();
  if (url) await page.goto(base + url);
  await page.waitForSelector(ready, { timeout: 30000 });
  console.log(`serve ${name}: ${Date.now() - t0} ms`);
  await page.screenshot({ path: `${out}/serve-${name}.png`, fullPage: true });
}

await shot("devices", "/", `[data-testid=device-row][data-slug='${slug}']`);
await page.waitForFunction(() => !document.querySelector("[data-testid=footer]")?.textContent?.includes("…"));
// The device screen through the list's link; the polled port shows its live rate.
await page.click(`[data-testid=device-row][data-slug='${slug}'] a`);
await shot("device", "", `[data-testid=if-row][data-ifname='${iface.ifname}']`);
const rate = await page.locator(`[data-testid=if-row][data-ifname='${iface.ifname}'] td`).nth(5).textContent();
check(/b\/s$/.test(rate ?? ""), `the polled port shows a rate, not ${rate}`);
// Its graph through the row and the graph view's link.
await page.click(`[data-testid=if-row][data-ifname='${iface.ifname}']`);
await page.waitForSelector("[data-testid=open-graph]");
await page.click("[data-testid=open-graph]");
await shot("graph", "", "[data-testid=traffic-graph][data-state=ready][data-ready=true]");
await page.click("[data-testid=range-1h]");
await page.waitForURL((u) => u.searchParams.get("range") === "1h");
await page.waitForSelector("[data-testid=traffic-graph][data-range='1h'][data-ready=true]");
await shot("interfaces", `/interfaces?q=${encodeURIComponent(iface.ifname)}`, "[data-testid=hit-row]");
await shot("poller", "/poller", "[data-testid=poller-row]");
await shot("device-missing", "/devices/no-such-device", "[data-testid=error-box]");
check(((await page.textContent("[data-testid=error-box]")) ?? "").includes("HTTP 404"), "a missing device shows the 404");
await page.click("[data-testid=theme-toggle]:visible");
await shot("devices-light", "/", "[data-testid=device-row]");
// The documentation page's "Try it out" runs discover-device as its
// document describes it, the JSON content type a write needs included.
await page.goto(base + "/docs#/devices/discover-device");
const tryOp = page.locator("#operations-devices-discover-device");
await tryOp.locator(".try-out__btn").click();
await tryOp.locator("input[placeholder='slug']").fill(slug);
await tryOp.locator(".execute").click();
const tried = await tryOp.locator(".live-responses-table tbody .response-col_status").first().textContent({ timeout: 60000 });
check(tried?.trim() === "200", `"Try it out" of discover-device answered ${tried}`);
await page.screenshot({ path: `${out}/serve-docs-discover.png`, fullPage: true });
await finish(browser, errors, /status of 404/);
