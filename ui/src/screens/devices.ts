// Sorting and tallies of the device list and device screens.
import type { DeviceSummary, InterfaceView } from "../api/types";
import type { SortValue } from "../lib/sort";
import { REACHABILITY_ORDER, reachabilityRank, type Reachability } from "../lib/status";

export function deviceStatusRank(d: Pick<DeviceSummary, "reachability" | "interfaces_down">): number | undefined {
  const rank = reachabilityRank(d.reachability);
  if (rank === undefined) return undefined;
  return rank * 1_000_000 + (999_999 - Math.min(d.interfaces_down, 999_998));
}

export function statusCounts(items: readonly DeviceSummary[]): Record<Reachability, number> {
  const c = Object.fromEntries(REACHABILITY_ORDER.map((r) => [r, 0])) as Record<Reachability, number>;
  for (const d of items) if (d.reachability in c) c[d.reachability as Reachability]++;
  return c;
}

export function pageCount(total: number, perPage = 100): number {
  return Math.max(1, Math.ceil(total / perPage));
}

export function linkSpeed(i: Pick<InterfaceView, "ifhighspeed" | "ifspeed">): number {
  return i.ifhighspeed > 0 ? i.ifhighspeed * 1_000_000 : i.ifspeed;
}

// utilisation in percent: the larger rate over the link speed; absent for
// unreliable interfaces, unknown speeds and when both rates are absent.
export function utilisation(i: Pick<InterfaceView, "ifhighspeed" | "ifspeed" | "unreliable" | "in_bps" | "out_bps">): number | undefined {
  const speed = linkSpeed(i);
  if (!speed || speed <= 0 || i.unreliable) return undefined;
  if (i.in_bps === null && i.out_bps === null) return undefined;
  return (Math.max(i.in_bps ?? -1, i.out_bps ?? -1) / speed) * 100;
}

export function isHidden(i: Pick<InterfaceView, "retired_at" | "excluded">): boolean {
  return !!i.retired_at || i.excluded;
}

export function shownInterfaces(all: readonly InterfaceView[], filter: string, showHidden: boolean): InterfaceView[] {
  const f = filter.trim().toLowerCase();
  return all.filter(
    (i) =>
      (showHidden || !isHidden(i)) &&
      (f === "" || [i.ifname, i.ifalias, i.ifdescr].some((t) => (t ?? "").toLowerCase().includes(f))),
  );
}

export function downCount(rows: readonly InterfaceView[]): number {
  return rows.filter((i) => i.admin_status === 1 && i.oper_status !== 1).length;
}

// Sort values of the interface table's columns; an empty alias counts as absent.
export type IfKey = "status" | "port" | "alias" | "speed" | "in" | "out" | "util" | "inerr" | "outerr";

export const IF_KEYS: Record<IfKey, (i: InterfaceView) => SortValue> = {
  status: (i) => i.oper_status,
  port: (i) => i.ifname,
  alias: (i) => (i.ifalias ? i.ifalias.toLowerCase() : undefined),
  speed: linkSpeed,
  in: (i) => i.in_bps,
  out: (i) => i.out_bps,
  util: utilisation,
  inerr: (i) => i.in_errors_ps,
  outerr: (i) => i.out_errors_ps,
};
