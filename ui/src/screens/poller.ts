import { agoText } from "../lib/format";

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
