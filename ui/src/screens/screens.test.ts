import { describe, expect, it } from "vitest";
import type { DeviceSummary, InterfaceView, PollerDeviceHealth } from "../api/types";
import { sortRows } from "../lib/sort";
import { IF_KEYS, deviceStatusRank, downCount, pageCount, shownInterfaces, statusCounts, utilisation } from "./devices";
import { markFirst } from "./highlight";
import { POLLER_KEYS, nextCycleText, queueFill } from "./poller";

const dev = (slug: string, reachability: string, interfaces_down = 0) => ({ slug, reachability, interfaces_down }) as DeviceSummary;

const iface = (p: Partial<InterfaceView>): InterfaceView =>
  ({
    id: p.ifname ?? "x",
    ifname: "x",
    ifalias: "",
    ifdescr: "",
    ifspeed: 0,
    ifhighspeed: 0,
    admin_status: 1,
    oper_status: 1,
    excluded: false,
    unreliable: false,
    retired_at: null,
    in_bps: null,
    out_bps: null,
    ...p,
  }) as InterfaceView;

describe("device list", () => {
  it("puts the worst reachability first and more interfaces down first within it", () => {
    const rows = [dev("up-many", "up", 40), dev("down-1", "down", 1), dev("warn", "warning"), dev("down-5", "down", 5), dev("odd", "")];
    expect(sortRows(rows, deviceStatusRank, "asc").map((d) => d.slug)).toEqual(["down-5", "down-1", "warn", "up-many", "odd"]);
    expect(sortRows(rows, deviceStatusRank, "desc").map((d) => d.slug)).toEqual(["up-many", "warn", "down-1", "down-5", "odd"]);
  });

  it("counts chips over the page and leaves unknown values out", () => {
    expect(statusCounts([dev("a", "up"), dev("b", "up"), dev("c", "maintenance"), dev("d", "")])).toEqual({
      down: 0,
      warning: 0,
      unknown: 0,
      maintenance: 1,
      up: 2,
    });
  });

  it.each([
    [0, 1],
    [100, 1],
    [101, 2],
    [250, 3],
  ])("%i devices make %i pages", (total, pages) => expect(pageCount(total)).toBe(pages));
});

describe("sorting", () => {
  it("collates ports numerically, keeps absent values last and sorts stably", () => {
    const rows = [{ n: "ge-0/0/10" }, { n: undefined }, { n: "ge-0/0/2" }, { n: "GE-0/0/2" }];
    expect(sortRows(rows, (r) => r.n, "asc").map((r) => r.n)).toEqual(["ge-0/0/2", "GE-0/0/2", "ge-0/0/10", undefined]);
    expect(sortRows(rows, (r) => r.n, "desc").map((r) => r.n)).toEqual(["ge-0/0/10", "ge-0/0/2", "GE-0/0/2", undefined]);
    const nums = [{ v: 10 }, { v: 9 }, { v: null }];
    expect(sortRows(nums, (r) => r.v, "asc").map((r) => r.v)).toEqual([9, 10, null]);
  });
});

describe("interfaces", () => {
  it.each<[Partial<InterfaceView>, number | undefined]>([
    [{ ifhighspeed: 10000, ifspeed: 5, in_bps: 9.1e9, out_bps: 1 }, 91],
    [{ ifhighspeed: 10000, in_bps: null, out_bps: 7e9 }, 70],
    [{ ifspeed: 1e9, in_bps: null, out_bps: null }, undefined],
    [{ ifspeed: 0, in_bps: 5 }, undefined],
    [{ ifhighspeed: 1000, in_bps: 5e8, unreliable: true }, undefined],
  ])("%j has utilisation %j", (p, want) => expect(utilisation(iface(p))).toBe(want));

  it("filters by name, alias or description and hides retired and excluded ones", () => {
    const all = [
      iface({ ifname: "ge-0/0/1", ifalias: "ACME uplink" }),
      iface({ ifname: "ge-0/0/2", ifdescr: "Core link" }),
      iface({ ifname: "ge-0/0/3", excluded: true }),
      iface({ ifname: "ge-0/0/4", retired_at: "2026-01-01T00:00:00Z", ifalias: "acme old" }),
    ];
    expect(shownInterfaces(all, "", false).map((i) => i.ifname)).toEqual(["ge-0/0/1", "ge-0/0/2"]);
    expect(shownInterfaces(all, " Acme ", false).map((i) => i.ifname)).toEqual(["ge-0/0/1"]);
    expect(shownInterfaces(all, "acme", true).map((i) => i.ifname)).toEqual(["ge-0/0/1", "ge-0/0/4"]);
    expect(shownInterfaces(all, "core", false).map((i) => i.ifname)).toEqual(["ge-0/0/2"]);
  });

  it("counts as down only admin-up interfaces that are not oper up", () => {
    expect(downCount([iface({ oper_status: 2 }), iface({ admin_status: 2, oper_status: 2 }), iface({ oper_status: 7 })])).toBe(2);
  });
});

describe("search and poller", () => {
  it("marks the first case-insensitive occurrence", () => {
    expect(markFirst("Acme Corp uplink", "ACME")).toEqual(["", "Acme", " Corp uplink"]);
    expect(markFirst("to acme, acme", "acme")).toEqual(["to ", "acme", ", acme"]);
    expect(markFirst("core", "acme")).toEqual(["core", "", ""]);
  });

  it("fills the write queue and survives a zero capacity", () => {
    expect(queueFill(1_500_000, 2_000_000).toFixed(1)).toBe("75.0");
    expect(queueFill(10, 0)).toBe(0);
  });

  it.each<[number | null, string]>([
    [40, "40 s"],
    [2, "just now"],
    [-100, "2 min"],
    [null, "—"],
  ])("a next cycle %j s away reads %s", (offset, want) => {
    const now = Date.parse("2026-03-01T12:00:00Z");
    const next = offset === null ? null : new Date(now + offset * 1000).toISOString();
    expect(nextCycleText(next, now)).toBe(want);
  });
});

describe("table sort values", () => {
  it("keeps an interface without alias last in both directions", () => {
    const rows = [iface({ ifname: "a", ifalias: "" }), iface({ ifname: "b", ifalias: "Zeta" }), iface({ ifname: "c", ifalias: "alpha" })];
    expect(sortRows(rows, IF_KEYS.alias, "asc").map((i) => i.ifname)).toEqual(["c", "b", "a"]);
    expect(sortRows(rows, IF_KEYS.alias, "desc").map((i) => i.ifname)).toEqual(["b", "c", "a"]);
  });

  it("takes the link speed from ifHighSpeed when it is set", () => {
    expect(IF_KEYS.speed(iface({ ifhighspeed: 10000, ifspeed: 4294967295 }))).toBe(1e10);
    expect(IF_KEYS.speed(iface({ ifhighspeed: 0, ifspeed: 1e8 }))).toBe(1e8);
  });

  it("sorts poller rows by their back-off ratio", () => {
    const row = (slug: string, interval_s: number, base_interval_s: number) => ({ slug, interval_s, base_interval_s }) as PollerDeviceHealth;
    const rows = [row("backed-off", 120, 60), row("plain", 60, 60), row("zero-base", 30, 0)];
    expect(POLLER_KEYS.interval(rows[0])).toBe(2);
    expect(sortRows(rows, POLLER_KEYS.interval, "desc").map((r) => r.slug)).toEqual(["zero-base", "backed-off", "plain"]);
  });
});
