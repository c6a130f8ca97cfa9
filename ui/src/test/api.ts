// A stand-in for the server in DOM tests: every request the UI sends goes to
// the answers a test gives, by method and path; anything else is a 404
// problem naming the request, so a screen asking for the wrong thing shows it.

export interface Answer {
  status?: number;
  body: unknown;
}

type Route = Answer | ((url: URL) => Answer | Promise<Answer>);

let routes = new Map<string, Route>();
let seen: string[] = [];

export function problem(status: number, title: string, detail?: string): Answer {
  return { status, body: { status, title, detail } };
}

// serveApi adds or replaces answers, keyed "GET /api/v1/devices".
export function serveApi(r: Record<string, Route>): void {
  for (const [k, v] of Object.entries(r)) routes.set(k, v);
}

// requests: the method, path and query of every request so far.
export function requests(): readonly string[] {
  return seen;
}

export function resetApi(): void {
  routes = new Map();
  seen = [];
}

// deferred is an answer a test sends when it chooses, to look at a screen
// while a request is still out.
export function deferred(): { route: () => Promise<Answer>; send: (a: Answer) => void } {
  let send: (a: Answer) => void = () => {};
  const p = new Promise<Answer>((resolve) => (send = resolve));
  return { route: () => p, send };
}

export async function fakeFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const req = input instanceof Request ? input : new Request(input, init);
  const url = new URL(req.url);
  const key = `${req.method} ${url.pathname}`;
  seen.push(key + url.search);
  const route = routes.get(key);
  const a = route === undefined ? problem(404, "Not Found", `no answer for ${key}`) : typeof route === "function" ? await route(url) : route;
  const status = a.status ?? 200;
  return new Response(JSON.stringify(a.body), {
    status,
    headers: { "Content-Type": status >= 400 ? "application/problem+json" : "application/json" },
  });
}
