// Lenient parsers of the URL search parameters: a bad value is dropped, never an error.

export type RangeName = "1h" | "24h" | "7d" | "30d" | "1y";
export const RANGE_NAMES: readonly RangeName[] = ["1h", "24h", "7d", "30d", "1y"];

export function textParam(v: unknown): string | undefined {
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  if (typeof v === "string" && v !== "") return v;
  return undefined;
}

export function positiveIntParam(v: unknown): number | undefined {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  if (!Number.isFinite(n) || n <= 0) return undefined;
  const f = Math.floor(n);
  return f > 0 ? f : undefined;
}

export function boolParam(v: unknown): true | undefined {
  return v === true || v === "true" || v === 1 || v === "1" ? true : undefined;
}

export function rangeParam(v: unknown): RangeName | undefined {
  return typeof v === "string" && (RANGE_NAMES as readonly string[]).includes(v) ? (v as RangeName) : undefined;
}

function prune<T extends Record<string, unknown>>(o: T): T {
  for (const k of Object.keys(o)) if (o[k] === undefined) delete o[k];
  return o;
}

export interface DevicesSearch {
  q?: string;
  site?: string;
  role?: string;
  kind?: string;
  state?: string;
  page?: number;
}

export function parseDevicesSearch(s: Record<string, unknown>): DevicesSearch {
  return prune({
    q: textParam(s.q),
    site: textParam(s.site),
    role: textParam(s.role),
    kind: textParam(s.kind),
    state: textParam(s.state),
    page: positiveIntParam(s.page),
  });
}

export interface DeviceSearch {
  graphs?: true;
}

export function parseDeviceSearch(s: Record<string, unknown>): DeviceSearch {
  return prune({ graphs: boolParam(s.graphs) });
}

export interface GraphSearch {
  range?: RangeName;
  from?: number;
  to?: number;
  p95?: true;
  max?: true;
}

export function parseGraphSearch(s: Record<string, unknown>): GraphSearch {
  return prune({
    range: rangeParam(s.range),
    from: positiveIntParam(s.from),
    to: positiveIntParam(s.to),
    p95: boolParam(s.p95),
    max: boolParam(s.max),
  });
}

export interface InterfacesSearch {
  q?: string;
}

export function parseInterfacesSearch(s: Record<string, unknown>): InterfacesSearch {
  return prune({ q: textParam(s.q) });
}
