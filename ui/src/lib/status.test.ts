import { describe, expect, it } from "vitest";
import { ifStatusLook, ifStatusName, pollStateTone, reachabilityLook, reachabilityRank, warningText } from "./status";

describe("reachability", () => {
  it.each<[string | undefined, string, string, string]>([
    ["up", "Up", "check", "up"],
    ["down", "Down", "x", "down"],
    ["warning", "Warning", "warning", "warn"],
    ["unknown", "Unknown", "question", "unknown"],
    ["maintenance", "Maintenance", "wrench", "maint"],
    ["", "Unknown", "question", "unknown"],
    ["toString", "Unknown", "question", "unknown"],
    [undefined, "Unknown", "question", "unknown"],
  ])("%j looks like %s", (v, label, icon, tone) => expect(reachabilityLook(v)).toMatchObject({ label, icon, tone }));

  it("ranks the worst first and leaves values outside the vocabulary unranked", () => {
    expect(["down", "warning", "unknown", "maintenance", "up"].map(reachabilityRank)).toEqual([0, 1, 2, 3, 4]);
    expect(reachabilityRank("")).toBeUndefined();
  });
});

describe("interface status", () => {
  it.each<[number | string, string]>([
    [1, "up"],
    [2, "down"],
    [3, "testing"],
    [4, "unknown"],
    [5, "dormant"],
    [6, "notPresent"],
    [7, "lowerLayerDown"],
    [99, "unknown"],
    ["LOWERLAYERDOWN", "lowerLayerDown"],
    ["Up", "up"],
    ["bogus", "unknown"],
  ])("%j is named %s", (v, want) => expect(ifStatusName(v)).toBe(want));

  it.each<[number | string, number | string, string, string, string]>([
    [2, 1, "Admin down", "ban", "unknown"],
    ["down", 2, "Admin down", "ban", "unknown"],
    [1, 1, "Up", "check", "up"],
    [1, 2, "Down", "x", "down"],
    [1, 7, "Lower layer down", "x", "down"],
    [1, 6, "Not present", "x", "down"],
    [1, 3, "Testing", "warning", "warn"],
    [1, 5, "Dormant", "warning", "warn"],
    [1, 4, "Unknown", "question", "unknown"],
  ])("admin %j oper %j is %s", (a, o, label, icon, tone) => expect(ifStatusLook(a, o)).toEqual({ label, icon, tone }));
});

describe("poll state and warnings", () => {
  it("colours every state but ok", () => {
    expect(pollStateTone("ok")).toBeUndefined();
    expect(pollStateTone("backoff")).toBe("down");
    expect(pollStateTone("degraded")).toBe("warn");
  });

  it("labels known and unknown warning codes", () => {
    expect(warningText("counter_32bit_fast_link", 4).full).toBe("32-bit counters on fast link: 4 ports");
    expect(warningText("counter_32bit_fast_link", 1).full).toBe("32-bit counters on fast link: 1 port");
    const other = warningText("profile_fallback_used");
    expect(other).toEqual({ label: "profile fallback used", explanation: "profile_fallback_used", full: "profile fallback used" });
  });
});
