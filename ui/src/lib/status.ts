// The status vocabulary: labels, icons and colour names of reachability,
// interface status, poll state and device warnings.

export type Tone = "up" | "down" | "warn" | "unknown" | "maint";
export type Reachability = "up" | "down" | "warning" | "unknown" | "maintenance";
export type StatusIcon = "check" | "x" | "warning" | "question" | "wrench" | "ban";

export interface StatusLook {
  label: string;
  icon: StatusIcon;
  tone: Tone;
}

export const REACHABILITY_ORDER: readonly Reachability[] = ["down", "warning", "unknown", "maintenance", "up"];

const REACH: Record<Reachability, StatusLook> = {
  up: { label: "Up", icon: "check", tone: "up" },
  down: { label: "Down", icon: "x", tone: "down" },
  warning: { label: "Warning", icon: "warning", tone: "warn" },
  unknown: { label: "Unknown", icon: "question", tone: "unknown" },
  maintenance: { label: "Maintenance", icon: "wrench", tone: "maint" },
};

export function isReachability(v: unknown): v is Reachability {
  return typeof v === "string" && Object.prototype.hasOwnProperty.call(REACH, v);
}

export function reachabilityLook(v: string | null | undefined): StatusLook & { state: Reachability } {
  const state = isReachability(v) ? v : "unknown";
  return { ...REACH[state], state };
}

// reachabilityRank orders the worst first; a value outside the vocabulary has none.
export function reachabilityRank(v: string | null | undefined): number | undefined {
  const i = REACHABILITY_ORDER.indexOf(v as Reachability);
  return i < 0 ? undefined : i;
}

export type IfStatusName = "up" | "down" | "testing" | "dormant" | "notPresent" | "lowerLayerDown" | "unknown";

const IF_NAMES: Record<number, IfStatusName> = {
  1: "up",
  2: "down",
  3: "testing",
  5: "dormant",
  6: "notPresent",
  7: "lowerLayerDown",
};

export function ifStatusName(v: number | string | null | undefined): IfStatusName {
  if (typeof v === "number") return IF_NAMES[v] ?? "unknown";
  if (typeof v === "string") {
    const lower = v.toLowerCase();
    for (const name of Object.values(IF_NAMES)) if (name.toLowerCase() === lower) return name;
  }
  return "unknown";
}

export function ifStatusLook(admin: number | string | null | undefined, oper: number | string | null | undefined): StatusLook {
  const a = ifStatusName(admin);
  const o = ifStatusName(oper);
  if (a === "down") return { label: "Admin down", icon: "ban", tone: "unknown" };
  switch (o) {
    case "up":
      return { label: "Up", icon: "check", tone: "up" };
    case "down":
      return { label: "Down", icon: "x", tone: "down" };
    case "lowerLayerDown":
      return { label: "Lower layer down", icon: "x", tone: "down" };
    case "notPresent":
      return { label: "Not present", icon: "x", tone: "down" };
    case "testing":
      return { label: "Testing", icon: "warning", tone: "warn" };
    case "dormant":
      return { label: "Dormant", icon: "warning", tone: "warn" };
    default:
      return { label: "Unknown", icon: "question", tone: "unknown" };
  }
}

// pollStateTone: "ok" is plain text (no tone); backoff is red, anything else amber.
export function pollStateTone(state: string): Tone | undefined {
  if (state === "ok") return undefined;
  return state === "backoff" ? "down" : "warn";
}

export const COUNTER_32BIT = "counter_32bit_fast_link";

export function warningText(code: string, count?: number): { label: string; explanation: string; full: string } {
  const known = code === COUNTER_32BIT;
  const label = known ? "32-bit counters on fast link" : code.replace(/_/g, " ");
  const explanation = known
    ? "32-bit counters on a ≥100 Mbit/s link wrap too fast — enable 64-bit (ifHC*) counters on the device"
    : code;
  const full = count === undefined ? label : `${label}: ${count} ${count === 1 ? "port" : "ports"}`;
  return { label, explanation, full };
}
