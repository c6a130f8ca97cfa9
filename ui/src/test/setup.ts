// The page DOM tests run in: what jsdom lacks and the UI touches, and the
// stand-in server behind fetch.
import { timeoutManager } from "@tanstack/react-query";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";
import { fakeFetch, resetApi } from "./api";
import { clock } from "./clock";

timeoutManager.setTimeoutProvider(clock);

// An upper bound for a busy machine; answers come as soon as they are ready.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  resetApi();
  clock.reset();
});

// uPlot asks for the pixel ratio's media query as it loads.
window.matchMedia = (query: string) =>
  ({
    matches: false,
    media: query,
    onchange: null,
    addEventListener: () => {},
    removeEventListener: () => {},
    addListener: () => {},
    removeListener: () => {},
    dispatchEvent: () => false,
  }) as MediaQueryList;

// The API client builds its requests from paths relative to the page, which
// Node's Request refuses; its signal is jsdom's, which Node's Request refuses too.
const NodeRequest = globalThis.Request;
globalThis.Request = class extends NodeRequest {
  constructor(input: RequestInfo | URL, init?: RequestInit) {
    const { signal: _signal, ...rest } = init ?? {};
    super(typeof input === "string" ? new URL(input, location.href) : input, rest);
  }
} as typeof Request;
globalThis.fetch = fakeFetch;
