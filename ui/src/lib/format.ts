// Value formatters shared by every screen. Absent or non-finite numbers read "—".

const DASH = "—";
const RATE_UNITS = ["b/s", "Kb/s", "Mb/s", "Gb/s", "Tb/s"];

type Num = number | null | undefined;

function finite(v: Num): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

function scaleRate(abs: number): [number, string] {
  let i = 0;
  while (abs >= 999.5 && i < RATE_UNITS.length - 1) {
    abs /= 1000;
    i++;
  }
  return [abs, RATE_UNITS[i]];
}

export function formatRate(bps: Num): string {
  if (!finite(bps)) return DASH;
  const [v, unit] = scaleRate(Math.abs(bps));
  let text: string;
  if (unit === "b/s" || v >= 100) text = v.toFixed(0);
  else if (v >= 10) text = v.toFixed(1);
  else text = v.toFixed(2);
  return `${bps < 0 ? "-" : ""}${text} ${unit}`;
}

export function formatRateTick(bps: Num): string {
  if (!finite(bps)) return DASH;
  if (bps === 0) return "0";
  const [v, unit] = scaleRate(Math.abs(bps));
  let text = v.toFixed(1);
  if (text.endsWith(".0")) text = text.slice(0, -2);
  return `${text} ${unit}`;
}

export function formatSpeed(bps: Num): string {
  if (!finite(bps) || bps <= 0) return DASH;
  return formatRate(bps).replace(/\.0+ /, " ");
}

export function formatErrorRate(v: Num): string {
  if (!finite(v)) return DASH;
  if (v === 0) return "0";
  const a = Math.abs(v);
  const digits = a >= 100 ? 0 : a >= 10 ? 1 : 2;
  return `${v.toFixed(digits)}/s`;
}

export function formatPercent(v: Num): string {
  if (!finite(v)) return DASH;
  return `${v.toFixed(Math.abs(v) >= 10 ? 0 : 1)}%`;
}

// One formatter for every count: a table of a thousand rows would make one per cell.
const COUNT = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });

export function formatCount(v: Num): string {
  if (!finite(v)) return DASH;
  return COUNT.format(Math.round(v));
}

const pad2 = (n: number) => String(n).padStart(2, "0");

export function formatDuration(seconds: Num): string {
  if (!finite(seconds) || seconds < 0) return DASH;
  const t = Math.floor(seconds);
  const d = Math.floor(t / 86400);
  const h = Math.floor((t % 86400) / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${pad2(m)}m`;
  if (m > 0) return `${m}m ${pad2(s)}s`;
  return `${t}s`;
}

export function formatCycleTime(seconds: Num): string {
  if (!finite(seconds)) return DASH;
  if (seconds < 1) return `${Math.round(seconds * 1000)} ms`;
  return `${seconds.toFixed(seconds >= 10 ? 1 : 2)} s`;
}

// agoText writes a distance of r whole seconds (r >= 0) without the " ago".
export function agoText(r: number): string {
  if (r < 5) return "just now";
  if (r < 90) return `${r} s`;
  if (r < 5400) return `${Math.round(r / 60)} min`;
  if (r < 172800) return `${Math.round(r / 3600)} h`;
  return `${Math.round(r / 86400)} d`;
}

export function formatAgo(time: string | number | Date | null | undefined, now: number = Date.now()): string {
  if (time === null || time === undefined || time === "") return "never";
  const ms = time instanceof Date ? time.getTime() : typeof time === "number" ? time : Date.parse(time);
  if (!Number.isFinite(ms)) return DASH;
  const r = Math.max(0, Math.round((now - ms) / 1000));
  const text = agoText(r);
  return text === "just now" ? text : `${text} ago`;
}

function formatParts(d: Date, utc: boolean): string {
  const y = utc ? d.getUTCFullYear() : d.getFullYear();
  const mo = utc ? d.getUTCMonth() + 1 : d.getMonth() + 1;
  const da = utc ? d.getUTCDate() : d.getDate();
  const h = utc ? d.getUTCHours() : d.getHours();
  const mi = utc ? d.getUTCMinutes() : d.getMinutes();
  const s = utc ? d.getUTCSeconds() : d.getSeconds();
  return `${y}-${pad2(mo)}-${pad2(da)} ${pad2(h)}:${pad2(mi)}:${pad2(s)}`;
}

export function formatUtc(unixSeconds: Num): string {
  if (!finite(unixSeconds)) return DASH;
  return `${formatParts(new Date(unixSeconds * 1000), true)} UTC`;
}

export function formatLocal(unixSeconds: Num): string {
  if (!finite(unixSeconds)) return DASH;
  return formatParts(new Date(unixSeconds * 1000), false);
}

const UNIT_SECONDS: Record<string, number> = { ms: 0.001, h: 3600, m: 60, s: 1 };

// parseRetention reads a retention as seconds: "30d", "2y", "1.5 d", or a
// duration of number-unit pairs such as "720h0m0s". Anything else is undefined.
export function parseRetention(text: string | null | undefined): number | undefined {
  if (typeof text !== "string") return undefined;
  const t = text.trim();
  const dy = /^(\d+(?:\.\d+)?|\.\d+)\s*([dy])$/.exec(t);
  if (dy) return Number(dy[1]) * 86400 * (dy[2] === "y" ? 365 : 1);
  if (t === "") return undefined;
  const pair = /(\d+(?:\.\d+)?|\.\d+)(ms|h|m|s)/y;
  let total = 0;
  let pos = 0;
  while (pos < t.length) {
    pair.lastIndex = pos;
    const m = pair.exec(t);
    if (!m) return undefined;
    total += Number(m[1]) * UNIT_SECONDS[m[2]];
    pos = pair.lastIndex;
  }
  return total;
}

export function formatRetention(text: string | null | undefined): string {
  const s = parseRetention(text);
  if (s === undefined || !(s > 0)) return text ?? "";
  const year = 365 * 86400;
  if (s % year === 0) return `${s / year} y`;
  if (s % 86400 === 0) return `${s / 86400} d`;
  if (s % 3600 === 0) return `${s / 3600} h`;
  return formatDuration(s);
}
