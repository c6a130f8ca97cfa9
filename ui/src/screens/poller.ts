import type { PollerDeviceHealth } from "../api/types";
import { agoText } from "../lib/format";
import type { SortValue } from "../lib/sort";

export function queueFill(depth: number, capacity: number): number {
  return capacity > 0 ? (depth / capacity) * 100 : 0;
}

// nextCycleText: the distance between now and the next cycle in either direction.
export function nextCycleText(next: string | null, nowMs: number): string {
  if (next === null) return "—";
  const t = Date.parse(next);
  if (!Number.isFinite(t)) return "—";
  return agoText(Math.round(Math.abs(t - nowMs) / 1000));
}

// Sort values of the devices table; the interval sorts by its back-off ratio.
export type PollerKey = "name" | "state" | "cycle" | "missed" | "failures" | "varbinds" | "interval" | "next";

export const POLLER_KEYS: Record<PollerKey, (d: PollerDeviceHealth) => SortValue> = {
  name: (d) => d.name.toLowerCase(),
  state: (d) => d.state,
  cycle: (d) => d.last_cycle_s,
  missed: (d) => d.missed_deadlines,
  failures: (d) => d.consecutive_failures,
  varbinds: (d) => d.varbinds,
  interval: (d) => d.interval_s / Math.max(1, d.base_interval_s),
  next: (d) => (d.next_cycle ? Date.parse(d.next_cycle) : undefined),
};
