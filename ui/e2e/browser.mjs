// What the browser runs share: Debian's Chromium started headless through
// playwright-core (never a browser of its own), one page that collects
// console errors, and a failed check as an exception.
import { chromium } from "playwright-core";

export function check(ok, what) {
  if (!ok) throw new Error(what);
}

// Playwright starts the browser on a fresh profile of its own every time.
export function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-dev-shm-usage",
    ],
  });
}

// collectErrors gathers the page's console errors and uncaught exceptions.
export function collectErrors(page) {
  const errors = [];
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  page.on("pageerror", (e) => errors.push(String(e)));
  return errors;
}

export async function openPage() {
  const browser = await launch();
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  const errors = collectErrors(page);
  return { browser, page, errors };
}

// finish closes the browser and fails on console errors other than the
// refused answers a run asked for on purpose.
export async function finish(browser, errors, expected) {
  await browser.close();
  const unexpected = errors.filter((e) => !expected.test(e));
  if (unexpected.length) {
    console.error("console errors:\n" + unexpected.join("\n"));
    process.exit(1);
  }
}
