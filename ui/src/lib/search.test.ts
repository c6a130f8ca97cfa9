import { describe, expect, it } from "vitest";
import { parseDeviceSearch, parseDevicesSearch, parseGraphSearch, parseInterfacesSearch } from "./search";

describe("device list search", () => {
  it.each<[Record<string, unknown>, object]>([
    [{}, {}],
    [{ page: 0 }, {}],
    [{ page: "abc" }, {}],
    [{ page: -2 }, {}],
    [{ page: 2.7 }, { page: 2 }],
    [{ page: "3" }, { page: 3 }],
    [{ page: 0.5 }, {}],
    [{ page: " " }, {}],
    [{ q: "core", site: "", role: 42, kind: null, state: ["up"] }, { q: "core", role: "42" }],
    [{ q: "core", extra: "x" }, { q: "core" }],
  ])("%j parses to %j", (input, want) => expect(parseDevicesSearch(input)).toEqual(want));
});

describe("device search", () => {
  it.each<[unknown, object]>([
    [true, { graphs: true }],
    ["true", { graphs: true }],
    [1, { graphs: true }],
    ["1", { graphs: true }],
    ["yes", {}],
    [false, {}],
    [0, {}],
  ])("graphs=%j parses to %j", (graphs, want) => expect(parseDeviceSearch({ graphs })).toEqual(want));
});

describe("graph search", () => {
  it.each<[Record<string, unknown>, object]>([
    [{ range: "2h" }, {}],
    [{ range: "7d", p95: "1", max: "no" }, { range: "7d", p95: true }],
    [{ from: 100, to: 50 }, { from: 100, to: 50 }],
    [{ from: "1700000000.9", to: -1 }, { from: 1700000000 }],
    [{ range: "1y", max: true }, { range: "1y", max: true }],
  ])("%j parses to %j", (input, want) => expect(parseGraphSearch(input)).toEqual(want));
});

describe("interface search", () => {
  it("keeps text and drops an empty value", () => {
    expect(parseInterfacesSearch({ q: "acme" })).toEqual({ q: "acme" });
    expect(parseInterfacesSearch({ q: "" })).toEqual({});
    expect(parseInterfacesSearch({ q: 7 })).toEqual({ q: "7" });
  });
});
