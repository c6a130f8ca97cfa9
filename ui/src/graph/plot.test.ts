import { describe, expect, it } from "vitest";
import type { GraphResponse, Point } from "../api/types";
import { bandsIn, graphStats, isoSeconds, nearestRank, plotData, presetWindow, shownP95, stepFor, stepText, yRange, zoomWindow } from "./plot";

const series = (s: Partial<GraphResponse["series"]>): GraphResponse["series"] => ({ in: [], out: [], ...s });

describe("windows", () => {
  it("steps the presets at 1, 2, 11, 44 and 526 minutes", () => {
    expect([3600, 86400, 604800, 2592000, 31536000].map((s) => stepFor(s) / 60)).toEqual([1, 2, 11, 44, 526]);
  });

  it("ends a preset on the next multiple of its step", () => {
    const now = Date.parse("2026-03-01T10:03:10Z");
    const w = presetWindow(86400, now);
    expect(w.step).toBe(120);
    expect(isoSeconds(w.to)).toBe("2026-03-01T10:04:00Z");
    expect(isoSeconds(w.from)).toBe("2026-02-28T10:04:00Z");
  });

  it("widens a short zoom to a minute and orders its ends", () => {
    expect(zoomWindow(1000.5, 1020.2)).toEqual({ from: 1000, to: 1060, step: 60 });
    expect(zoomWindow(200_000, 100_000)).toEqual({ from: 100_000, to: 200_000, step: 120 });
  });

  it("writes steps in their unit", () => {
    expect([60, 119, 120, 660, 3600, 31560].map(stepText)).toEqual(["60 s", "119 s", "2 min", "11 min", "1 h", "8.8 h"]);
  });
});

describe("plotData", () => {
  it("keeps the shared grid and plots an empty direction as nulls", () => {
    const d = plotData(series({ in: [[60, 1], [120, 2]], out: [] }));
    expect(d.x).toEqual([60, 120]);
    expect(d.inV).toEqual([1, 2]);
    expect(d.outV).toEqual([null, null]);
    expect(d.counts).toEqual({ in: 2, out: 0 });
    expect(d.hasData).toBe(true);
  });

  it("merges different grids on the union of their times", () => {
    const d = plotData(
      series({
        in: [[3600, 10], [7200, 20]],
        out: [[3600, 5], [3660, 6], [7200, 7]],
        in_max: [[3660, 30]],
      }),
    );
    expect(d.x).toEqual([3600, 3660, 7200]);
    expect(d.inV).toEqual([10, null, 20]);
    expect(d.outV).toEqual([-5, -6, -7]);
    expect(d.inMax).toEqual([null, 30, null]);
    expect(d.outMax).toEqual([null, null, null]);
  });

  it("turns non-finite values into gaps and has no data without values", () => {
    const bad = [[60, null], [120, Number.NaN], [180, Infinity]] as Point[];
    const d = plotData(series({ in: bad, out: bad }));
    expect(d.inV).toEqual([null, null, null]);
    expect(d.hasData).toBe(false);
    expect(plotData(undefined).hasData).toBe(false);
  });

  it("treats equal lengths with other times as different grids", () => {
    const d = plotData(series({ in: [[60, 1], [120, 2]], out: [[60, 1], [180, 3]] }));
    expect(d.x).toEqual([60, 120, 180]);
    expect(d.outV).toEqual([-1, null, -3]);
  });
});

describe("statistics", () => {
  it("takes p95 by nearest rank", () => {
    expect(nearestRank(Array.from({ length: 20 }, (_, i) => i + 1), 0.95)).toBe(19);
    expect(nearestRank([7], 0.95)).toBe(7);
    expect(nearestRank([], 0.95)).toBeUndefined();
  });

  it("gives current, average, max and peak per direction on positive values", () => {
    const d = plotData(series({ in: [[1, 2], [2, 4], [3, null]], out: [[1, 6], [2, 2], [3, null]], out_max: [[1, 9], [2, 3], [3, null]] }));
    const s = graphStats(d);
    expect(s.in).toMatchObject({ current: 4, avg: 3, max: 4, p95: 4, peak: undefined });
    expect(s.out).toMatchObject({ current: 2, avg: 4, max: 6, p95: 6, peak: 9 });
    expect(s.hasMax).toBe(true);
  });

  it("prefers the server's p95 and falls back per direction", () => {
    const d = plotData(series({ in: Array.from({ length: 20 }, (_, i) => [i, i + 1] as Point), out: [[0, 5]] }));
    const s = graphStats(d);
    expect(shownP95(undefined, s)).toEqual({ in: 19, out: 5, source: "computed from the shown range" });
    const answer = { p95: { in_bps: 100, out_bps: null, source: "live", coverage: 1 } } as GraphResponse;
    expect(shownP95(answer, s)).toEqual({ in: 100, out: 5, source: "live" });
  });
});

describe("yRange and bands", () => {
  it.each<[number | undefined, number | undefined, [number, number]]>([
    [0, 0, [-1000, 1000]],
    [undefined, undefined, [-1000, 1000]],
    [0, 100, [0, 106]],
    [-100, 0, [-106, 0]],
    [-50, 50, [-56, 56]],
  ])("min %j max %j gives %j", (lo, hi, want) => expect(yRange(lo, hi)).toEqual(want));

  it("clips spans to the window and drops the empty ones", () => {
    const at = (s: number) => new Date(s * 1000).toISOString();
    const partial = [
      { from: at(0), to: at(50) },
      { from: at(90), to: at(150) },
      { from: at(300), to: at(400) },
      { from: "bad", to: at(120) },
    ];
    expect(bandsIn(partial, 100, 200)).toEqual([{ from: 100, to: 150 }]);
  });
});
