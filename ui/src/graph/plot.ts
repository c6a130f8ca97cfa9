// Pure arithmetic of the traffic graph: windows, plot data, statistics.
import type { GraphResponse, Point } from "../api/types";
import type { RangeName } from "../lib/search";

export interface RangePreset {
  name: RangeName;
  seconds: number;
  label: string;
}

export const RANGE_PRESETS: readonly RangePreset[] = [
  { name: "1h", seconds: 3600, label: "1 h" },
  { name: "24h", seconds: 86400, label: "24 h" },
  { name: "7d", seconds: 604800, label: "7 d" },
  { name: "30d", seconds: 2592000, label: "30 d" },
  { name: "1y", seconds: 31536000, label: "1 y" },
];

export function presetOf(name: RangeName): RangePreset {
  return RANGE_PRESETS.find((p) => p.name === name) ?? RANGE_PRESETS[1];
}

export interface GraphWindow {
  from: number;
  to: number;
  step: number;
}

// stepFor is the server's default step: max(60, range/1000) rounded up to whole minutes.
export function stepFor(seconds: number): number {
  return Math.ceil(Math.max(60, seconds / 1000) / 60) * 60;
}

export function presetWindow(rangeSeconds: number, nowMs: number): GraphWindow {
  const step = stepFor(rangeSeconds);
  const to = Math.floor(nowMs / 1000 / step) * step + step;
  return { from: to - rangeSeconds, to, step };
}

export function zoomWindow(a: number, b: number): GraphWindow {
  const from = Math.floor(Math.min(a, b));
  const to = Math.max(Math.ceil(Math.max(a, b)), from + 60);
  return { from, to, step: stepFor(Math.max(to - from, 60)) };
}

export function isoSeconds(unix: number): string {
  return new Date(unix * 1000).toISOString().replace(/\.\d{3}Z$/, "Z");
}

export interface PlotData {
  x: number[];
  inV: (number | null)[];
  outV: (number | null)[];
  inMax: (number | null)[];
  outMax: (number | null)[];
  counts: { in: number; out: number };
  hasData: boolean;
}

function clean(v: number | null | undefined): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

// plotData lays the four series on one time axis: the reference's own times
// when every series shares them, else the union of all times with nulls
// where a series has no point.
export function plotData(series: GraphResponse["series"] | undefined): PlotData {
  const all: Point[][] = [series?.in ?? [], series?.out ?? [], series?.in_max ?? [], series?.out_max ?? []];
  const ref = all.find((s) => s.length > 0) ?? [];
  const aligned = all.every((s) => s.length === 0 || (s.length === ref.length && s.every((p, i) => p[0] === ref[i][0])));
  let x: number[];
  let cols: (number | null)[][];
  if (aligned) {
    x = ref.map((p) => p[0]);
    cols = all.map((s) => (s.length === 0 ? x.map(() => null) : s.map((p) => clean(p[1]))));
  } else {
    const times = new Set<number>();
    for (const s of all) for (const p of s) times.add(p[0]);
    x = [...times].sort((a, b) => a - b);
    const index = new Map(x.map((t, i) => [t, i]));
    cols = all.map((s) => {
      const col: (number | null)[] = x.map(() => null);
      for (const p of s) col[index.get(p[0])!] = clean(p[1]);
      return col;
    });
  }
  const neg = (v: number | null) => (v === null ? null : -v);
  const [inV, outRaw, inMax, outMaxRaw] = cols;
  const outV = outRaw.map(neg);
  const outMax = outMaxRaw.map(neg);
  const count = (c: (number | null)[]) => c.reduce<number>((n, v) => (v === null ? n : n + 1), 0);
  const counts = { in: count(inV), out: count(outV) };
  return { x, inV, outV, inMax, outMax, counts, hasData: x.length > 0 && counts.in + counts.out > 0 };
}

export interface DirStats {
  current?: number;
  avg?: number;
  max?: number;
  p95?: number;
  peak?: number;
}

// nearestRank is the value at 1-based position max(1, ceil(q*n)) of the sorted values.
export function nearestRank(values: number[], q: number): number | undefined {
  if (values.length === 0) return undefined;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.max(1, Math.ceil(q * sorted.length)) - 1];
}

function dirStats(values: (number | null)[], maxSeries: (number | null)[]): DirStats {
  const vals = values.filter((v): v is number => v !== null).map(Math.abs);
  const peaks = maxSeries.filter((v): v is number => v !== null).map(Math.abs);
  if (vals.length === 0) return { peak: peaks.length ? Math.max(...peaks) : undefined };
  let sum = 0;
  let max = -Infinity;
  for (const v of vals) {
    sum += v;
    if (v > max) max = v;
  }
  return {
    current: vals[vals.length - 1],
    avg: sum / vals.length,
    max,
    p95: nearestRank(vals, 0.95),
    peak: peaks.length ? peaks.reduce((a, b) => (b > a ? b : a), -Infinity) : undefined,
  };
}

export interface GraphStats {
  in: DirStats;
  out: DirStats;
  hasMax: boolean;
}

export function graphStats(d: PlotData): GraphStats {
  return {
    in: dirStats(d.inV, d.inMax),
    out: dirStats(d.outV, d.outMax),
    hasMax: d.inMax.some((v) => v !== null) || d.outMax.some((v) => v !== null),
  };
}

export const COMPUTED_P95 = "computed from the shown range";

// shownP95 prefers the server's p95 per direction and falls back to the computed one.
export function shownP95(answer: GraphResponse | undefined, stats: GraphStats): { in?: number; out?: number; source: string } {
  const p = answer?.p95;
  const pick = (server: number | null | undefined, computed: number | undefined) =>
    typeof server === "number" && Number.isFinite(server) ? server : computed;
  return {
    in: pick(p?.in_bps, stats.in.p95),
    out: pick(p?.out_bps, stats.out.p95),
    source: p ? p.source : COMPUTED_P95,
  };
}

export function yRange(min: number | undefined, max: number | undefined): [number, number] {
  const lo = Math.min(0, min ?? 0);
  const hi = Math.max(0, max ?? 0);
  if (lo === 0 && hi === 0) return [-1000, 1000];
  const pad = (hi - lo) * 0.06;
  return [lo === 0 ? 0 : lo - pad, hi === 0 ? 0 : hi + pad];
}

export interface Band {
  from: number;
  to: number;
}

// bandsIn clips the answer's spans without data to the shown window.
export function bandsIn(partial: { from: string; to: string }[] | undefined, lo: number, hi: number): Band[] {
  const out: Band[] = [];
  for (const s of partial ?? []) {
    const f = Math.max(Date.parse(s.from) / 1000, lo);
    const t = Math.min(Date.parse(s.to) / 1000, hi);
    if (Number.isFinite(f) && Number.isFinite(t) && t > f) out.push({ from: f, to: t });
  }
  return out;
}

export function stepText(seconds: number): string {
  if (seconds >= 3600) return `${Number((seconds / 3600).toFixed(1))} h`;
  if (seconds >= 120) return `${Math.round(seconds / 60)} min`;
  return `${seconds} s`;
}
