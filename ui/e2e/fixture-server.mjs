// A stand-in for `orvo serve` while developing the UI: the built files from
// internal/webui/dist with the single-page fallback, and fixed API answers.
//   node e2e/fixture-server.mjs [port [dist folder]]
// It prints its URL on the first line of its output.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const port = Number(process.argv[2] ?? 0);
const dist = process.argv[3] ?? fileURLToPath(new URL("../../internal/webui/dist/", import.meta.url));
const now = () => Math.floor(Date.now() / 1000);
const iso = (s) => new Date(s * 1000).toISOString().replace(/\.\d{3}Z$/, "Z");

const states = ["up", "up", "up", "up", "warning", "down", "up", "unknown", "maintenance", "up"];
const devices = Array.from({ length: Number(process.env.FIXTURE_DEVICES ?? 1000) }, (_, i) => ({
  slug: `sw-${String(i + 1).padStart(3, "0")}`,
  name: `${i % 7 === 0 ? "core" : "access"}-sw-${i + 1}`,
  kind: i % 13 === 0 ? "vm" : "network",
  site: ["fra1", "ams2", "lon3"][i % 3],
  role: i % 7 === 0 ? "core" : "access",
  mgmt_ip: `192.0.2.${(i % 250) + 1}`,
  profile: i % 5 === 0 ? "juniper-ex" : "cisco-ios",
  reachability: states[i % states.length],
  poll_state: i % 17 === 0 ? "backoff" : i % 11 === 0 ? "degraded" : "ok",
  last_seen: i % 19 === 0 ? null : iso(now() - (i * 37) % 4000),
  interfaces_total: 48,
  interfaces_down: (i * 3) % 6,
  warnings: i % 9 === 0 ? ["counter_32bit_fast_link"] : [],
}));

// ifaces as the API answers them; a device that is down has no current
// status or rate on any port.
function ifaces(slug, down = false) {
  return Array.from({ length: 48 }, (_, n) => ({
    id: `01j${slug.replace(/\W/g, "")}if${String(n).padStart(2, "0")}`,
    ifindex: n + 1,
    ifname: `ge-0/0/${n}`,
    ifdescr: `GigabitEthernet0/0/${n}`,
    ifalias: n % 4 === 0 ? `Acme Corp uplink ${n}` : n % 5 === 0 ? `cust-${n} circuit 88${n}` : "",
    ifphysaddr: "00:11:22:33:44:55",
    ifspeed: n === 3 ? 4294967295 : 1e9,
    ifhighspeed: n === 3 ? 10000 : 1000,
    iftype: 6,
    admin_status: n === 7 ? 2 : 1,
    oper_status: down ? 4 : n % 11 === 5 ? 2 : 1,
    has_hc_counters: n !== 9,
    excluded: n === 46,
    first_seen: iso(now() - 86400 * 30),
    last_discovered: iso(now() - 300),
    unreliable: n === 9,
    retired_at: n === 47 ? iso(now() - 86400) : null,
    in_bps: down || n === 9 ? null : ((n * 7919) % 1000) * 1e6 * (n === 3 ? 9.3 : 0.9),
    out_bps: down || n === 9 ? null : ((n * 104729) % 1000) * 4e5,
    in_errors_ps: down ? null : n === 2 ? 0.4 : 0,
    out_errors_ps: down ? null : 0,
  }));
}

function device(slug) {
  const d = devices.find((x) => x.slug === slug);
  if (!d) return null;
  return {
    slug: d.slug, name: d.name, kind: d.kind, site: d.site, role: d.role, profile: d.profile, enabled: true,
    mgmt_ip: d.mgmt_ip, addresses: [d.mgmt_ip, "2001:db8::1", "198.51.100.7"], snmp_version: "v2c",
    sys_name: d.name, sys_object_id: "1.3.6.1.4.1.9.1.1208", sys_descr: "Cisco IOS Software, C2960X Software, Version 15.2(7)E",
    hw_serial: "FOC1234X0AB", uptime_seconds: 3 * 86400 + 4 * 3600, reachability: d.reachability, poll_state: d.poll_state,
    warnings: d.warnings.length ? d.warnings : ["counter_32bit_fast_link"], last_seen: d.last_seen, created_at: iso(now() - 86400 * 90),
    parents: [{ slug: "sw-001", name: "core-sw-1" }], groups: [{ id: "1", name: "Acme", kind: "customer" }],
    interfaces: ifaces(slug, d.reachability === "down"),
  };
}

function graph(q) {
  const iface = q.get("iface");
  const from = Date.parse(q.get("from")) / 1000;
  const to = Date.parse(q.get("to")) / 1000;
  const step = Number(q.get("step")) || 60;
  const xs = [];
  for (let t = Math.ceil(from / step) * step; t <= to; t += step) xs.push(t);
  const gapFrom = from + (to - from) * 0.3;
  const gapTo = from + (to - from) * 0.36;
  const val = (t, k) => (t >= gapFrom && t < gapTo ? null : Math.round((k + Math.sin(t / 3000) * k * 0.6 + ((t * 7) % 13) * k * 0.02) * 1e6));
  const inS = xs.map((t) => [t, val(t, 400)]);
  const outS = xs.map((t) => [t, val(t + 900, 150)]);
  const body = {
    iface: { id: iface, ifname: "ge-0/0/4", ifalias: "Acme Corp uplink 4", speed_bps: 1e9, device: { slug: "sw-002", name: "access-sw-2" } },
    step_seconds: step, tier: "raw", partial: [{ from: iso(gapFrom), to: iso(gapTo) }], unreliable: /if09$/.test(iface ?? ""),
    series: { in: inS, out: outS },
  };
  if (body.unreliable) { body.unreliable_reason = "counter_32bit_fast_link"; body.series = { in: [], out: [] }; }
  if (q.get("max") === "true") { body.series.in_max = inS.map(([t, v]) => [t, v && v * 1.3]); body.series.out_max = outS.map(([t, v]) => [t, v && v * 1.4]); }
  if (q.get("p95") === "true") body.p95 = { in_bps: null, out_bps: null, source: "live", coverage: 0.9 };
  return body;
}

function api(url) {
  const p = url.pathname;
  const q = url.searchParams;
  if (p === "/api/v1/meta") return { version: "0.9.0", build: "c3bc6e5", retention: { hot: "720h0m0s", fiveminute: "2880h0m0s", long: "17520h0m0s" }, now: iso(now()) };
  if (p === "/api/v1/devices/facets") return { sites: ["ams2", "fra1", "lon3"], roles: ["access", "core"], kinds: ["network", "vm"] };
  if (p === "/api/v1/devices") {
    const needle = (q.get("q") ?? "").toLowerCase();
    const hits = devices.filter((d) => (!needle || d.name.includes(needle) || d.slug.includes(needle)) && ["site", "role", "kind"].every((k) => !q.get(k) || d[k] === q.get(k)) && (!q.get("state") || d.reachability === q.get("state")));
    const page = Number(q.get("page") ?? 1), per = Number(q.get("per_page") ?? 100);
    return { items: hits.slice((page - 1) * per, page * per), page, per_page: per, total: hits.length };
  }
  const m = /^\/api\/v1\/devices\/([^/]+)$/.exec(p);
  if (m) return device(decodeURIComponent(m[1])) ?? [404, { title: "Not Found", status: 404, detail: `device ${m[1]} not found` }];
  if (p === "/api/v1/interfaces") {
    const needle = (q.get("q") ?? "").toLowerCase();
    const all = devices.slice(0, 20).flatMap((d) => ifaces(d.slug, d.reachability === "down").map((i) => ({ ...i, device: { slug: d.slug, name: d.name } })));
    const hits = all.filter((i) => i.ifname.toLowerCase().includes(needle) || i.ifalias.toLowerCase().includes(needle));
    return { items: hits.slice(0, 100).map((i) => ({ id: i.id, device: i.device, ifname: i.ifname, ifalias: i.ifalias, ifdescr: i.ifdescr, oper_status: i.oper_status, admin_status: i.admin_status, speed_bps: i.ifhighspeed * 1e6, in_bps: i.in_bps, out_bps: i.out_bps })), page: 1, per_page: 100, total: hits.length };
  }
  // One port of every device stands for a graph refused by the admission limit.
  if (p === "/api/v1/graph" && /if45$/.test(q.get("iface") ?? "")) return [429, { title: "Too Many Requests", status: 429, detail: "too many metric queries at once" }];
  if (p === "/api/v1/graph") return graph(q);
  if (p === "/api/v1/poller/health") {
    return {
      devices: devices.map((d, i) => ({ slug: d.slug, name: d.name, state: d.poll_state, varbinds: 40, interval_s: i % 17 === 0 ? 120 : 60, base_interval_s: 60, last_cycle_s: i === 3 ? 35 : 0.2 + (i % 9) * 0.7, missed_deadlines: i % 13 === 0 ? 1 : 0, consecutive_failures: i % 17 === 0 ? 3 : 0, last_error: i % 17 === 0 ? "snmp: request timed out after 2s (3 retries)" : "", next_cycle: iso(now() + (i % 7) * 9 - 20), profile: d.profile })),
      totals: { pdus_per_min: 1234.5, timeouts_per_min: 3, deadline_misses_per_min: 0, write_queue_depth: 1500000, write_queue_capacity: 2000000, devices_degraded: 4 },
    };
  }
  return [404, { title: "Not Found", status: 404, detail: "no such operation" }];
}

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

const server = createServer(async (req, res) => {
  const url = new URL(req.url ?? "/", "http://x");
  if (url.pathname.startsWith("/api/")) {
    let body = api(url);
    let status = 200;
    if (Array.isArray(body) && typeof body[0] === "number") [status, body] = body;
    res.writeHead(status, { "Content-Type": status === 200 ? "application/json" : "application/problem+json" });
    return res.end(JSON.stringify(body));
  }
  let path = "";
  try {
    path = normalize(decodeURIComponent(url.pathname));
  } catch {
    path = "..";
  }
  if (path.includes("..")) {
    res.writeHead(404, { "Content-Type": "text/plain" });
    return res.end("404 page not found");
  }
  const file = path === "/" || !extname(path) ? "index.html" : path.slice(1);
  try {
    const data = await readFile(join(dist, file));
    res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" });
    res.end(data);
  } catch {
    res.writeHead(404, { "Content-Type": "text/plain" });
    res.end("404 page not found");
  }
});
server.listen(port, "127.0.0.1", () => console.log(`http://127.0.0.1:${server.address().port}`));
