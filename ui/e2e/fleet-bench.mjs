// Times the screens that list a whole fleet, in Debian's Chromium, against a
// server whose poller health holds the number of devices given (the stand-in
// server of fixture-server.mjs with FIXTURE_DEVICES, or a real `orvo serve`).
//   node e2e/fleet-bench.mjs BASE_URL DEVICES [RUNS]
// A screen counts as drawn at the first frame after the one that painted
// its rows: the time is the page's own clock from the navigation or the click.
import { launch } from "./browser.mjs";

const [base, devicesArg, runsArg] = process.argv.slice(2);
const devices = Number(devicesArg);
const runs = Number(runsArg ?? 5);
const browser = await launch();

// drawnAfter waits for ready() in the page and gives the page's clock at the
// frame after the one in which it first held.
async function drawnAfter(page, ready, arg) {
  return page.evaluate(
    ([src, a]) =>
      new Promise((resolve) => {
        const test = new Function("a", `return (${src})(a)`);
        const poll = () => {
          if (test(a)) requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now())));
          else requestAnimationFrame(poll);
        };
        poll();
      }),
    [ready.toString(), arg],
  );
}

// Every answer holds the whole fleet, so the first row stands for all of them.
const pollerDrawn = () => document.querySelector("[data-testid=poller-row]") !== null;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const report = (what, xs) =>
  console.log(`${what}: median ${Math.round(median(xs))} ms (${xs.map((x) => Math.round(x)).join(", ")})`);

async function freshPage() {
  const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  return { ctx, page: await ctx.newPage() };
}

const shell = [];
const first = [];
const revisit = [];
const resort = [];
const jump = [];
const search = [];
const sparks = [];
for (let r = 0; r < runs; r++) {
  // The frame alone, for what every first load costs before its own rows.
  let { ctx, page } = await freshPage();
  await page.goto(base + "/interfaces", { waitUntil: "commit" });
  shell.push(await drawnAfter(page, () => document.querySelector("[data-testid=empty-state]") !== null));
  await ctx.close();

  ({ ctx, page } = await freshPage());
  await page.goto(base + "/poller", { waitUntil: "commit" });
  first.push(await drawnAfter(page, pollerDrawn));

  // Back to the poller from another screen, with its answer in the cache.
  await page.click("[data-testid=nav-devices]:visible");
  await page.waitForSelector("[data-testid=device-row]");
  const t0 = await page.evaluate(() => {
    document.querySelector("[data-testid=nav-poller]:not([hidden])")?.click();
    return performance.now();
  });
  revisit.push((await drawnAfter(page, pollerDrawn)) - t0);

  // A sort by name over every device.
  const before = await page.locator("[data-testid=poller-row] a").first().textContent();
  const t1 = await page.evaluate(() => {
    [...document.querySelectorAll("[data-testid=poller-table] th button")].find((b) => b.textContent?.startsWith("Device"))?.click();
    return performance.now();
  });
  resort.push(
    (await drawnAfter(page, (was) => document.querySelector("[data-testid=poller-row] a")?.textContent !== was, before)) - t1,
  );

  // A jump to the end of the list: the last device is drawn.
  const last = await page.evaluate(() => {
    const t = performance.now();
    window.scrollTo(0, document.documentElement.scrollHeight);
    return t;
  });
  jump.push(
    (await drawnAfter(page, () => {
      const rows = document.querySelectorAll("[data-testid=poller-row]");
      const end = rows[rows.length - 1];
      return !!end && end.getBoundingClientRect().bottom <= innerHeight && !end.nextElementSibling?.clientHeight;
    })) - last,
  );

  // The interface search: its hits, then every sparkline in view.
  await page.goto(base + "/interfaces?q=acme", { waitUntil: "commit" });
  search.push(await drawnAfter(page, () => document.querySelector("[data-testid=hit-row]") !== null));
  sparks.push(
    await drawnAfter(page, () =>
      [...document.querySelectorAll("[data-testid=hit-row]")]
        .filter((row) => row.getBoundingClientRect().top < innerHeight)
        .every((row) => row.querySelector("[data-testid=traffic-graph][data-ready=true]")),
    ),
  );
  await ctx.close();
}
console.log(`fleet of ${devices.toLocaleString("en-US")} devices, ${runs} runs, Chromium at 1440x900:`);
report("the frame alone (interface search without a text), first load", shell);
report("poller, first load", first);
report("poller, back from another screen", revisit);
report("poller, sorted by name", resort);
report("poller, jump to the end", jump);
report("interface search, hits drawn (first load)", search);
report("interface search, sparklines in view drawn", sparks);
await browser.close();
