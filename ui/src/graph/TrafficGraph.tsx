import { AlertTriangle } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import type { GraphResponse } from "../api/types";
import { Skeleton } from "../components/ui";
import { formatLocal, formatRate, formatRateTick, formatUtc } from "../lib/format";
import { useTheme } from "../lib/theme";
import { bandsIn, graphStats, plotData, shownP95, yRange, type GraphWindow, type PlotData } from "./plot";
import { timeTicks, utcOffset, zoneLabel } from "./timeaxis";

export type GraphVariant = "full" | "compact" | "spark";
export const VARIANT_HEIGHT: Record<GraphVariant, number> = { full: 380, compact: 130, spark: 44 };

export const UNRELIABLE_TEXT =
  "32-bit counters on a fast link wrap faster than the poll interval, so a rate computed from them would be wrong. Enable 64-bit (ifHC*) counters on the device and this interface will graph.";

export type GraphState = "loading" | "unreliable" | "ready" | "empty" | "idle";

export function graphState(answer: GraphResponse | undefined, loading: boolean, data: PlotData): GraphState {
  if (loading && !answer) return "loading";
  if (answer?.unreliable) return "unreliable";
  if (answer && data.hasData) return "ready";
  if (answer) return "empty";
  return "idle";
}

// The canvas cannot read the page's font stack from a class; this is the same stack.
const SANS = 'system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif';

function cssVar(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

type ChartColors = Record<"in" | "out" | "grid" | "axis" | "band" | "marker", string>;

// The custom properties change only with the theme, so they are read once
// per theme: a page of sparklines would otherwise make the browser work out
// the whole page's style again for every chart it builds.
let colorCache: { theme: string; colors: ChartColors } | undefined;

function chartColors(theme: string): ChartColors {
  if (colorCache?.theme !== theme) {
    colorCache = {
      theme,
      colors: {
        in: cssVar("--chart-in"),
        out: cssVar("--chart-out"),
        grid: cssVar("--chart-grid"),
        axis: cssVar("--chart-axis"),
        band: cssVar("--chart-band"),
        marker: cssVar("--chart-marker"),
      },
    };
  }
  return colorCache.colors;
}

// withAlpha gives #rgb and #rrggbb colours an opacity; other texts pass unchanged.
export function withAlpha(color: string, alpha: number): string {
  let hex = "";
  if (/^#[0-9a-f]{3}$/i.test(color)) hex = color.slice(1).replace(/./g, (c) => c + c);
  else if (/^#[0-9a-f]{6}$/i.test(color)) hex = color.slice(1);
  else return color;
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

interface DrawInputs {
  variant: GraphVariant;
  answer?: GraphResponse;
  showP95: boolean;
  p95: { in?: number; out?: number };
  colors: ChartColors;
}

const PAD: Record<GraphVariant, [number, number, number, number]> = {
  spark: [2, 0, 2, 0],
  compact: [6, 14, 0, 0],
  full: [14, 20, 0, 0],
};

function drawOverlays(u: uPlot, inputs: DrawInputs, phase: "bands" | "lines") {
  const ctx = u.ctx;
  const pr = devicePixelRatio || 1;
  const { left, top, width, height } = u.bbox;
  const { variant, answer, colors } = inputs;
  ctx.save();
  ctx.beginPath();
  ctx.rect(left, top, width, height);
  ctx.clip();
  const font = (px: number, weight = 400) => `${weight} ${px * pr}px ${SANS}`;
  if (phase === "bands") {
    const xs = u.scales.x;
    for (const b of bandsIn(answer?.partial, xs.min ?? 0, xs.max ?? 0)) {
      const x0 = u.valToPos(b.from, "x", true);
      const x1 = u.valToPos(b.to, "x", true);
      const w = x1 - x0;
      if (w <= 0) continue;
      ctx.fillStyle = withAlpha(colors.band, 0.16);
      ctx.fillRect(x0, top, w, height);
      ctx.save();
      ctx.beginPath();
      ctx.rect(x0, top, w, height);
      ctx.clip();
      ctx.strokeStyle = withAlpha(colors.band, 0.3);
      ctx.lineWidth = pr;
      ctx.beginPath();
      for (let x = x0 - height; x < x1; x += 9 * pr) {
        ctx.moveTo(x, top + height);
        ctx.lineTo(x + height, top);
      }
      ctx.stroke();
      ctx.restore();
      if (variant !== "spark" && w > 56 * pr) {
        ctx.fillStyle = colors.axis;
        ctx.font = font(11);
        ctx.textAlign = "center";
        ctx.textBaseline = "middle";
        ctx.fillText("no data", x0 + w / 2, top + height / 2);
      }
    }
  } else {
    if (inputs.showP95) {
      const lines: [number | undefined, string, string, boolean][] = [
        [inputs.p95.in, colors.in, "p95 in ", true],
        [inputs.p95.out === undefined ? undefined : -inputs.p95.out, colors.out, "p95 out ", false],
      ];
      for (const [v, color, label, above] of lines) {
        if (v === undefined) continue;
        const y = u.valToPos(v, "y", true);
        if (y < top || y > top + height) continue;
        ctx.strokeStyle = color;
        ctx.lineWidth = 1.25 * pr;
        ctx.setLineDash([6 * pr, 4 * pr]);
        ctx.beginPath();
        ctx.moveTo(left, y);
        ctx.lineTo(left + width, y);
        ctx.stroke();
        ctx.setLineDash([]);
        if (variant !== "spark") {
          ctx.fillStyle = color;
          ctx.font = font(10.5, 600);
          ctx.textAlign = "left";
          ctx.textBaseline = above ? "bottom" : "top";
          ctx.fillText(label + formatRate(Math.abs(v)), left + 6 * pr, above ? y - 2 * pr : y + 2 * pr);
        }
      }
    }
    if (answer?.stitched_at) {
      const t = Date.parse(answer.stitched_at) / 1000;
      const x = u.valToPos(t, "x", true);
      if (x >= left && x <= left + width) {
        ctx.strokeStyle = colors.marker;
        ctx.lineWidth = pr;
        ctx.setLineDash([5 * pr, 4 * pr]);
        ctx.beginPath();
        ctx.moveTo(x, top);
        ctx.lineTo(x, top + height);
        ctx.stroke();
        ctx.setLineDash([]);
        if (variant !== "spark") {
          ctx.fillStyle = colors.marker;
          ctx.font = font(10.5);
          ctx.textBaseline = "top";
          ctx.textAlign = "left";
          const first = "1 h rollup ←";
          const fw = ctx.measureText(first).width;
          const y = top + 4 * pr;
          let rawX = x + 5 * pr;
          if (x - left - 10 * pr > fw) {
            ctx.fillText(first, x - 5 * pr - fw, y);
          } else {
            ctx.fillText(first, x + 5 * pr, y);
            rawX = x + 5 * pr + fw + 8 * pr;
          }
          ctx.fillText("→ raw", rawX, y);
        }
      }
    }
  }
  ctx.restore();
}

interface Props {
  answer?: GraphResponse;
  window?: GraphWindow;
  loading?: boolean;
  variant?: GraphVariant;
  height?: number;
  showP95?: boolean;
  showMax?: boolean;
  rangeLabel?: string;
  onRange?: (from: number, to: number) => void;
}

interface Hover {
  left: number;
  right: boolean;
  t: number;
  inV: number | null;
  outV: number | null;
}

export function TrafficGraph({
  answer,
  window: win,
  loading = false,
  variant = "full",
  height,
  showP95 = false,
  showMax = false,
  rangeLabel,
  onRange,
}: Props) {
  const h = height ?? VARIANT_HEIGHT[variant];
  const theme = useTheme();
  const data = useMemo(() => plotData(answer?.series), [answer]);
  const stats = useMemo(() => graphStats(data), [data]);
  const p95 = useMemo(() => shownP95(answer, stats), [answer, stats]);
  const state = graphState(answer, loading, data);
  const hostRef = useRef<HTMLDivElement>(null);
  const plotRef = useRef<uPlot | null>(null);
  const [hover, setHover] = useState<Hover | null>(null);
  const [built, setBuilt] = useState(false);
  const localZoom = useRef(false);
  const draw = useRef<DrawInputs>({ variant, answer, showP95, p95, colors: chartColors(theme) });
  const live = useRef({ data, win, onRange, showMax });
  const ready = state === "ready";

  // uPlot's hooks read the latest props through these refs; a layout effect
  // refreshes them before the effects below build or feed the chart.
  useLayoutEffect(() => {
    draw.current = { ...draw.current, variant, answer, showP95, p95 };
    live.current = { data, win, onRange, showMax };
  });

  const xRange = (): [number, number] | undefined => {
    const { data: d, win: w } = live.current;
    if (w) return [w.from, w.to];
    if (d.x.length) return [d.x[0], d.x[d.x.length - 1]];
    return undefined;
  };

  // The chart is built when the theme, variant, height or presence of data
  // changes; new answers only replace its data. It is built at its first
  // size report, which the browser gives every chart of a page at once after
  // laying the page out, rather than by reading its width at once, which
  // lays the page out again for each chart.
  useEffect(() => {
    const host = hostRef.current;
    if (!ready || !host) return;
    const pr = devicePixelRatio || 1;
    const colors = chartColors(theme);
    draw.current.colors = colors;
    const fontPx = variant === "compact" ? 10 : 11;
    const axisFont = `${fontPx}px ${SANS}`;
    const lineW = (variant === "spark" ? 1 : 1.5) / pr;
    const axes: uPlot.Axis[] =
      variant === "spark"
        ? [{ show: false }, { show: false }]
        : [
            {
              stroke: colors.axis,
              font: axisFont,
              size: variant === "compact" ? 22 : 44,
              grid: { stroke: colors.grid, width: 1 },
              ticks: { stroke: colors.grid, width: 1, size: 4 },
              values: (_u, ticks, _axis, _space, incr) => timeTicks(ticks, incr, variant === "full"),
            },
            {
              stroke: colors.axis,
              font: axisFont,
              size: variant === "compact" ? 54 : 66,
              grid: { stroke: colors.grid, width: 1 },
              ticks: { stroke: colors.grid, width: 1, size: 4 },
              values: (_u, ticks) => ticks.map((v) => formatRateTick(Math.abs(v))),
            },
          ];
    let u: uPlot | undefined;
    const build = (width: number) => {
      const { data: d, showMax: sm } = live.current;
      const opts: uPlot.Options = {
        width,
        height: h,
        padding: PAD[variant],
        legend: { show: false },
        cursor: {
          y: false,
          points: { size: 6, width: 1.5 },
          drag: { x: variant === "full", y: false, setScale: false },
        },
        select: { show: variant === "full", left: 0, top: 0, width: 0, height: 0 },
        scales: {
          x: { time: true, range: (_u, min, max) => (localZoom.current ? [min, max] : (xRange() ?? [min, max])) },
          y: { range: (_u, min, max) => yRange(min ?? undefined, max ?? undefined) },
        },
        axes,
        series: [
          {},
          { label: "In", stroke: colors.in, fill: withAlpha(colors.in, 0.28), width: lineW, points: { show: false } },
          { label: "Out", stroke: colors.out, fill: withAlpha(colors.out, 0.26), width: lineW, points: { show: false } },
          { label: "In max", stroke: withAlpha(colors.in, 0.75), width: 1 / pr, points: { show: false }, show: sm },
          { label: "Out max", stroke: withAlpha(colors.out, 0.75), width: 1 / pr, points: { show: false }, show: sm },
        ],
        hooks: {
          drawClear: [(p) => drawOverlays(p, draw.current, "bands")],
          draw: [(p) => drawOverlays(p, draw.current, "lines")],
          setCursor: [
            (p) => {
              const i = p.cursor.idx;
              const left = p.cursor.left ?? -1;
              if (i === null || i === undefined || left < 0) return setHover(null);
              const dd = live.current.data;
              // The cursor is relative to the plot; the box to the whole chart.
              const plotLeft = p.bbox.left / (devicePixelRatio || 1);
              setHover({ left: plotLeft + left, right: left > p.over.clientWidth / 2, t: dd.x[i], inV: dd.inV[i], outV: dd.outV[i] });
            },
          ],
          setSelect: [
            (p) => {
              const { left, width: w } = p.select;
              if (w < 5) return;
              const a = p.posToVal(left, "x");
              const b = p.posToVal(left + w, "x");
              p.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
              const cb = live.current.onRange;
              if (cb) cb(a, b);
              else {
                localZoom.current = true;
                p.setScale("x", { min: a, max: b });
              }
            },
          ],
        },
      };
      const chart = new uPlot(opts, [d.x, d.inV, d.outV, d.inMax, d.outMax] as uPlot.AlignedData, host);
      chart.over.addEventListener("dblclick", () => {
        if (live.current.onRange || !localZoom.current) return;
        localZoom.current = false;
        const r = xRange();
        if (r) chart.setScale("x", { min: r[0], max: r[1] });
      });
      chart.over.addEventListener("mouseleave", () => setHover(null));
      u = chart;
      plotRef.current = chart;
      setBuilt(true);
    };
    const fit = (width: number) => {
      const w = Math.max(120, Math.floor(width));
      if (!u) build(w);
      else if (w !== u.width) u.setSize({ width: w, height: h });
    };
    let ro: ResizeObserver | undefined;
    if (typeof ResizeObserver === "undefined") fit(host.clientWidth);
    else {
      ro = new ResizeObserver((entries) => fit(entries[entries.length - 1].contentRect.width));
      ro.observe(host);
    }
    return () => {
      ro?.disconnect();
      u?.destroy();
      plotRef.current = null;
      setBuilt(false);
      setHover(null);
    };
  }, [ready, theme, variant, h]);

  // New answers and toggles only replace the data.
  useEffect(() => {
    const u = plotRef.current;
    if (!u || !ready) return;
    localZoom.current = false;
    u.setSeries(3, { show: showMax });
    u.setSeries(4, { show: showMax });
    u.setData([data.x, data.inV, data.outV, data.inMax, data.outMax] as uPlot.AlignedData, true);
    const r = xRange();
    if (r) u.setScale("x", { min: r[0], max: r[1] });
    else u.redraw();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [data, win?.from, win?.to, showMax, showP95, built]);

  const reason = answer?.unreliable_reason;
  // The axis is drawn in the browser's zone over the window, or the data's span.
  const spanFrom = win ? win.from : data.x[0];
  const spanTo = win ? win.to : data.x[data.x.length - 1];
  const zone = useMemo(() => (spanFrom === undefined || spanTo === undefined ? undefined : zoneLabel(spanFrom, spanTo)), [spanFrom, spanTo]);
  return (
    <div
      data-testid="traffic-graph"
      data-state={state}
      data-iface={answer?.iface.id ?? ""}
      data-range={rangeLabel ?? ""}
      data-tier={answer?.tier ?? ""}
      data-stitched={answer?.stitched_at ? "true" : "false"}
      data-partial-count={answer?.partial?.length ?? 0}
      data-points={data.x.length}
      data-in-points={data.counts.in}
      data-out-points={data.counts.out}
      data-ready={built ? "true" : undefined}
      className="w-full"
    >
      <div className="relative w-full" style={{ height: h }}>
        {ready && <div ref={hostRef} className="absolute inset-0" />}
        {state === "loading" && <Skeleton className="absolute inset-0" aria-label="loading graph" role="status" />}
        {state === "unreliable" &&
          (variant === "spark" ? (
            <div className="flex h-full items-center gap-1 text-xs text-warn" title={UNRELIABLE_TEXT}>
              <AlertTriangle className="size-3.5" aria-hidden /> unreliable
            </div>
          ) : (
            <div className="flex h-full flex-col items-center justify-center gap-1 rounded-md border border-dashed border-warn/60 p-3 text-center text-sm">
              <div className="flex items-center gap-1.5 font-medium text-warn">
                <AlertTriangle className="size-4" aria-hidden /> Not graphed: unreliable counters
              </div>
              {variant === "full" && <div className="max-w-xl text-xs text-muted-foreground">{reason || UNRELIABLE_TEXT}</div>}
            </div>
          ))}
        {state === "empty" &&
          (variant === "spark" ? (
            <div className="flex h-full items-center text-xs text-muted-foreground">no data</div>
          ) : (
            <div className="flex h-full flex-col items-center justify-center gap-1 rounded-md border border-dashed p-3 text-center text-sm text-muted-foreground">
              <div className="font-medium text-foreground">No data in this range</div>
              {variant === "full" && (
                <div className="text-xs">
                  {answer?.partial?.length
                    ? "The stores hold no samples for this period yet."
                    : "No samples were returned for this interface and range."}
                </div>
              )}
            </div>
          ))}
        {ready && hover && (
          <div
            className="pointer-events-none absolute z-10 rounded-md border bg-card/95 px-2 py-1.5 text-xs shadow-lg"
            style={{ top: 8, ...(hover.right ? { right: `calc(100% - ${hover.left - 12}px)` } : { left: hover.left + 12 }) }}
          >
            <div className="num whitespace-nowrap">
              {formatLocal(hover.t)} {utcOffset(hover.t)}
            </div>
            <div className="num whitespace-nowrap text-muted-foreground">{formatUtc(hover.t)}</div>
            {(
              [
                ["In", "var(--chart-in)", hover.inV],
                ["Out", "var(--chart-out)", hover.outV],
              ] as const
            ).map(([label, color, v]) => (
              <div key={label} className="mt-0.5 flex items-center gap-1.5">
                <span className="inline-block size-2 rounded-sm" style={{ background: color }} />
                <span className="w-7">{label}</span>
                <span className="num font-medium">{formatRate(v === null ? null : Math.abs(v))}</span>
              </div>
            ))}
          </div>
        )}
      </div>
      {variant !== "spark" && ready && zone && (
        <div data-testid="graph-zone" className="mt-0.5 text-right text-[0.7rem] text-muted-foreground">
          Times in {zone}
        </div>
      )}
      {variant === "full" && ready && (
        <Legend stats={stats} showP95={showP95} showMax={showMax} p95={p95} answer={answer} />
      )}
    </div>
  );
}

function Legend({
  stats,
  showP95,
  showMax,
  p95,
  answer,
}: {
  stats: ReturnType<typeof graphStats>;
  showP95: boolean;
  showMax: boolean;
  p95: ReturnType<typeof shownP95>;
  answer?: GraphResponse;
}) {
  const peak = showMax && stats.hasMax;
  const rows = [
    { key: "in", label: "In", note: "above the axis", color: "var(--chart-in)", s: stats.in, p: p95.in },
    { key: "out", label: "Out", note: "mirrored below the axis", color: "var(--chart-out)", s: stats.out, p: p95.out },
  ];
  const notes: string[] = [];
  if (showP95) notes.push(`Dashed horizontal line: p95 per direction (${p95.source}).`);
  if (showMax && stats.hasMax) notes.push("Thin lines: peak within each step (Peak column). Legend Max is the highest plotted point.");
  if (showMax && !stats.hasMax) notes.push("No max series returned for this range.");
  if (answer?.stitched_at) notes.push("Dashed vertical line: where hourly rollup data joins raw data.");
  if (answer?.partial?.length) notes.push("Hatched band: no data (not yet rolled up or collected).");
  return (
    <div className="mt-3 overflow-x-auto">
      <table className="w-full text-sm">
        <thead className="text-xs text-muted-foreground">
          <tr className="border-b">
            <th className="px-1 py-1 sm:px-2 text-left font-medium">Direction</th>
            <th className="px-1 py-1 sm:px-2 text-right font-medium">Current</th>
            <th className="px-1 py-1 sm:px-2 text-right font-medium">Average</th>
            <th className="px-1 py-1 sm:px-2 text-right font-medium">Max</th>
            {peak && (
              <th className="px-1 py-1 sm:px-2 text-right font-medium" title="Highest value within a single step, from the finer-grained max series">
                Peak (within step)
              </th>
            )}
            <th className="px-1 py-1 sm:px-2 text-right font-medium" title={`p95 source: ${p95.source}`}>
              p95
            </th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={r.key} data-testid={`legend-${r.key}`} className="border-b last:border-0">
              <td className="px-1 py-1 sm:px-2">
                <span className="inline-flex flex-wrap items-center gap-x-1.5">
                  <span className="inline-block size-2.5 rounded-sm" style={{ background: r.color }} />
                  <span className="font-medium">{r.label}</span>
                  <span className="text-xs text-muted-foreground">{r.note}</span>
                </span>
              </td>
              <td className="num px-1 py-1 sm:px-2 text-right whitespace-nowrap">{formatRate(r.s.current)}</td>
              <td className="num px-1 py-1 sm:px-2 text-right whitespace-nowrap">{formatRate(r.s.avg)}</td>
              <td className="num px-1 py-1 sm:px-2 text-right whitespace-nowrap">{formatRate(r.s.max)}</td>
              {peak && <td className="num px-1 py-1 sm:px-2 text-right whitespace-nowrap">{formatRate(r.s.peak)}</td>}
              <td className="num px-1 py-1 sm:px-2 text-right whitespace-nowrap">{formatRate(r.p)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {notes.length > 0 && (
        <ul className="mt-2 space-y-0.5 text-xs text-muted-foreground">
          {notes.map((n) => (
            <li key={n}>{n}</li>
          ))}
        </ul>
      )}
    </div>
  );
}
