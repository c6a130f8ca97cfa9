import { describe, expect, it } from "vitest";
import {
  formatAgo,
  formatCount,
  formatCycleTime,
  formatDuration,
  formatErrorRate,
  formatPercent,
  formatRate,
  formatRateTick,
  formatRetention,
  formatSpeed,
  formatUtc,
  parseRetention,
} from "./format";

type Case<I> = [I, string];

function table<I>(name: string, fn: (v: I) => string, cases: Case<I>[]) {
  describe(name, () => {
    it.each(cases)("%j gives %s", (input, want) => expect(fn(input)).toBe(want));
  });
}

table("formatRate", formatRate, [
  [0, "0 b/s"],
  [999, "999 b/s"],
  [999.4, "999 b/s"],
  [999.5, "1.00 Kb/s"],
  [1500, "1.50 Kb/s"],
  [-2000, "-2.00 Kb/s"],
  [12.3e6, "12.3 Mb/s"],
  [150e6, "150 Mb/s"],
  [2.5e9, "2.50 Gb/s"],
  [4e15, "4000 Tb/s"],
  [null, "—"],
  [undefined, "—"],
  [NaN, "—"],
  [Infinity, "—"],
]);

table("formatRateTick", formatRateTick, [
  [0, "0"],
  [1e9, "1 Gb/s"],
  [2.5e6, "2.5 Mb/s"],
  [-3e3, "3 Kb/s"],
  [123, "123 b/s"],
]);

table("formatSpeed", formatSpeed, [
  [1e9, "1 Gb/s"],
  [1e8, "100 Mb/s"],
  [1e10, "10 Gb/s"],
  [2.5e9, "2.50 Gb/s"],
  [0, "—"],
  [-5, "—"],
  [null, "—"],
]);

table("formatErrorRate", formatErrorRate, [
  [0, "0"],
  [0.5, "0.50/s"],
  [12.34, "12.3/s"],
  [150.6, "151/s"],
  [null, "—"],
]);

table("formatPercent", formatPercent, [
  [9.14, "9.1%"],
  [91.4, "91%"],
  [0, "0.0%"],
  [undefined, "—"],
]);

table("formatCount", formatCount, [
  [12345, "12,345"],
  [1234567.6, "1,234,568"],
  [0, "0"],
  [null, "—"],
]);

table("formatDuration", formatDuration, [
  [42, "42s"],
  [307, "5m 07s"],
  [4 * 3600 + 5 * 60, "4h 05m"],
  [3 * 86400 + 4 * 3600 + 59, "3d 4h"],
  [0, "0s"],
  [-1, "—"],
  [null, "—"],
]);

table("formatCycleTime", formatCycleTime, [
  [0.2504, "250 ms"],
  [1.234, "1.23 s"],
  [35, "35.0 s"],
  [null, "—"],
]);

describe("formatAgo", () => {
  const now = Date.parse("2026-03-01T12:00:00Z");
  it.each<[string | null | undefined, string]>([
    [null, "never"],
    [undefined, "never"],
    ["not a time", "—"],
    ["2026-03-01T12:00:30Z", "just now"],
    ["2026-03-01T11:59:56Z", "just now"],
    ["2026-03-01T11:59:00Z", "60 s ago"],
    ["2026-03-01T11:58:31Z", "89 s ago"],
    ["2026-03-01T11:58:30Z", "2 min ago"],
    ["2026-03-01T10:30:01Z", "90 min ago"],
    ["2026-03-01T10:30:00Z", "2 h ago"],
    ["2026-02-27T12:00:01Z", "48 h ago"],
    ["2026-02-20T12:00:00Z", "9 d ago"],
  ])("%s reads %s", (t, want) => expect(formatAgo(t, now)).toBe(want));
});

describe("formatUtc", () => {
  it("pads every field but the year", () => {
    expect(formatUtc(Date.parse("2026-03-01T14:05:09Z") / 1000)).toBe("2026-03-01 14:05:09 UTC");
    expect(formatUtc(null)).toBe("—");
  });
});

describe("retention", () => {
  it.each<[string, number | undefined]>([
    ["30d", 30 * 86400],
    [" 2 y ", 2 * 365 * 86400],
    ["1.5d", 1.5 * 86400],
    ["720h0m0s", 720 * 3600],
    ["90m", 5400],
    ["1500ms", 1.5],
    ["", undefined],
    ["30 days", undefined],
    ["h", undefined],
    ["10x", undefined],
    ["-3d", undefined],
  ])("parseRetention(%j) = %j", (text, want) => expect(parseRetention(text)).toBe(want));

  it.each<[string, string]>([
    ["2880h0m0s", "120 d"],
    ["8760h", "1 y"],
    ["720h0m0s", "30 d"],
    ["90m", "1h 30m"],
    ["36h", "36 h"],
    ["soon", "soon"],
    ["0s", "0s"],
  ])("formatRetention(%j) = %s", (text, want) => expect(formatRetention(text)).toBe(want));
});
