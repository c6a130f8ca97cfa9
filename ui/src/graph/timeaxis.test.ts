import { afterAll, describe, expect, it, vi } from "vitest";
import { timeTicks, utcOffset, zoneLabel } from "./timeaxis";

afterAll(() => {
  vi.unstubAllEnvs();
});

// Node reads TZ afresh whenever it is set.
function inZone(zone: string) {
  vi.stubEnv("TZ", zone);
}

const at = (iso: string) => Date.parse(iso) / 1000;
const H = 3600;
const D = 86400;

describe("time axis labels", () => {
  it.each<[string, string, string[], number, boolean, string[]]>([
    [
      "hours on two lines: 24-hour times, the date under the first tick and each new day",
      "Europe/Berlin",
      ["2026-12-23T17:00:00Z", "2026-12-23T20:00:00Z", "2026-12-23T23:00:00Z", "2026-12-24T02:00:00Z"],
      3 * H,
      true,
      ["18:00\n2026-12-23", "21:00", "00:00\n2026-12-24", "03:00"],
    ],
    [
      "hours on one line: midnight reads its date",
      "Europe/Berlin",
      ["2026-12-23T17:00:00Z", "2026-12-23T23:00:00Z", "2026-12-24T05:00:00Z"],
      6 * H,
      false,
      ["18:00", "Dec 24", "06:00"],
    ],
    ["seconds below a minute", "UTC", ["2026-03-01T14:05:00Z", "2026-03-01T14:05:30Z"], 30, true, ["14:05:00\n2026-03-01", "14:05:30"]],
    [
      "days: the year under the first tick and a new year",
      "UTC",
      ["2026-12-30T00:00:00Z", "2026-12-31T00:00:00Z", "2027-01-01T00:00:00Z"],
      D,
      true,
      ["Dec 30\n2026", "Dec 31", "Jan 1\n2027"],
    ],
    ["days on one line", "UTC", ["2026-12-31T00:00:00Z", "2027-01-01T00:00:00Z"], D, false, ["Dec 31", "Jan 1"]],
    [
      "months on two lines",
      "UTC",
      ["2026-11-01T00:00:00Z", "2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z"],
      30 * D,
      true,
      ["Nov\n2026", "Dec", "Jan\n2027"],
    ],
    [
      "months on one line: January reads its year",
      "UTC",
      ["2026-11-01T00:00:00Z", "2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z"],
      30 * D,
      false,
      ["Nov", "Dec", "2027"],
    ],
    ["years", "UTC", ["2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z"], 365 * D, true, ["2026", "2027"]],
    [
      "the hour repeated where summer time ends reads as the wall clock does",
      "Europe/Berlin",
      ["2026-10-25T00:00:00Z", "2026-10-25T01:00:00Z", "2026-10-25T02:00:00Z"],
      H,
      true,
      ["02:00\n2026-10-25", "02:00", "03:00"],
    ],
    [
      "a zone half an hour off the hour",
      "Asia/Kolkata",
      ["2026-12-23T12:30:00Z", "2026-12-23T18:30:00Z"],
      6 * H,
      false,
      ["18:00", "Dec 24"],
    ],
  ])("%s", (_what, zone, ticks, incr, twoLines, want) => {
    inZone(zone);
    expect(timeTicks(ticks.map(at), incr, twoLines)).toEqual(want);
  });

  it.each<[string, string, string, string | null, string]>([
    ["UTC", "2026-12-23T00:00:00Z", "2026-12-24T00:00:00Z", "UTC", "UTC"],
    ["Europe/Berlin", "2026-12-23T00:00:00Z", "2026-12-24T00:00:00Z", "Europe/Berlin", "Europe/Berlin (UTC+01:00)"],
    ["Europe/Berlin", "2026-10-24T00:00:00Z", "2026-10-26T00:00:00Z", "Europe/Berlin", "Europe/Berlin (UTC+02:00 → UTC+01:00)"],
    ["Europe/Berlin", "2025-12-24T00:00:00Z", "2026-12-24T00:00:00Z", "Europe/Berlin", "Europe/Berlin (UTC+01:00 → UTC+02:00 → UTC+01:00)"],
    ["America/St_Johns", "2026-12-23T00:00:00Z", "2026-12-24T00:00:00Z", "America/St_Johns", "America/St_Johns (UTC-03:30)"],
    ["Europe/London", "2026-12-23T00:00:00Z", "2026-12-24T00:00:00Z", "Europe/London", "Europe/London (UTC+00:00)"],
    ["Asia/Kolkata", "2026-12-23T00:00:00Z", "2026-12-24T00:00:00Z", null, "UTC+05:30"],
  ])("the zone %s from %s to %s, named %s by the browser, reads %j", (zone, from, to, name, want) => {
    inZone(zone);
    expect(zoneLabel(at(from), at(to), name)).toBe(want);
  });

  it("names the browser's own zone when none is given", () => {
    inZone("America/New_York");
    expect(zoneLabel(at("2026-12-23T00:00:00Z"), at("2026-12-24T00:00:00Z"))).toBe("America/New_York (UTC-05:00)");
    expect(utcOffset(at("2026-07-01T00:00:00Z"))).toBe("UTC-04:00");
  });
});
