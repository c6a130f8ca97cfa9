// Times the screens against a real `orvo serve` holding 1,000 devices, all
// added through the API from the one SNMP agent given (net-snmp's snmpd).
//   node e2e/serve-bench.mjs BASE_URL SNMP_PORT COMMUNITY
import { openPage } from "./browser.mjs";

const [base, snmpPort, community] = process.argv.slice(2);

let t = Date.now();
let failed = 0;
async function add(i) {
  const r = await fetch(base + "/api/v1/devices", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({
      name: `bench-${String(i).padStart(4, "0")}`,
      addresses: ["127.0.0.1"],
      site: ["fra1", "ams2", "lon3"][i % 3],
      role: i % 7 ? "access" : "core",
      create_new: true,
      snmp: { version: "v2c", community, port: Number(snmpPort) },
    }),
  });
  if (!r.ok) failed++;
}
for (let i = 0; i < 1000; i += 8) await Promise.all(Array.from({ length: 8 }, (_, k) => add(i + k)));
console.log(`1,000 devices added in ${Date.now() - t} ms, ${failed} refused`);

const { browser, page } = await openPage();
await page.goto(base + "/poller"); // warms the browser up
await page.waitForSelector("[data-testid=poller-row]");
for (let run = 0; run < 3; run++) {
  t = Date.now();
  await page.goto(base + "/");
  await page.waitForSelector("[data-testid=device-row]");
  const list = Date.now() - t;
  const slug = await page.locator("[data-testid=device-row]").nth(run).getAttribute("data-slug");
  t = Date.now();
  await page.goto(`${base}/devices/${slug}`);
  await page.waitForSelector("[data-testid=if-row]");
  const device = Date.now() - t;
  await page.locator("[data-testid=if-row]:not([data-unreliable])").first().click();
  await page.waitForSelector("[data-testid=traffic-graph]:is([data-ready=true], [data-state=empty])");
  console.log(`device list ${list} ms, device ${device} ms, device to graph ${Date.now() - t} ms`);
}
// The poller takes the new devices up on its own schedule; time the screen once it has.
for (let i = 0; i < 120; i++) {
  const h = await (await fetch(base + "/api/v1/poller/health")).json();
  if (h.devices.length >= 1000) break;
  await new Promise((r) => setTimeout(r, 1000));
}
t = Date.now();
await page.goto(base + "/poller");
// The table draws the rows near the view and counts the rest.
await page.waitForFunction(
  () => document.querySelector("[data-testid=poller-row]") && Number(document.querySelector("[data-testid=poller-table]")?.getAttribute("aria-rowcount")) >= 1001,
);
console.log(`poller health with 1,000 rows ${Date.now() - t} ms`);
await browser.close();
