import { QueryClient, keepPreviousData, useQuery } from "@tanstack/react-query";
import { api, unwrap } from "./client";
import type { operations } from "./schema";
import { ApiError } from "./error";
import type { GraphResponse } from "./types";
import { isoSeconds, presetOf, presetWindow, zoomWindow, type GraphWindow } from "../graph/plot";
import type { DevicesSearch, RangeName } from "../lib/search";

const SECOND = 1000;

// shouldRetry: once, unless the server refused the request itself (4xx).
export function shouldRetry(failures: number, err: unknown): boolean {
  if (err instanceof ApiError && err.status >= 400 && err.status <= 499) return false;
  return failures < 1;
}

export function newQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: 15 * SECOND,
        gcTime: 5 * 60 * SECOND,
        refetchOnWindowFocus: false,
        refetchIntervalInBackground: false,
        retry: shouldRetry,
        retryDelay: SECOND,
      },
    },
  });
}

export type DeviceFilters = DevicesSearch & { per_page?: number };

const orUndef = (s: string | undefined) => (s ? s : undefined);

type DevicesQuery = NonNullable<operations["list-devices"]["parameters"]["query"]>;

export function useDevices(f: DeviceFilters) {
  // kind and state come from the URL as they stand; the server refuses a
  // value outside its vocabulary, and the screen shows that answer.
  const query: DevicesQuery = {
    q: orUndef(f.q),
    site: orUndef(f.site),
    role: orUndef(f.role),
    kind: orUndef(f.kind) as DevicesQuery["kind"],
    state: orUndef(f.state) as DevicesQuery["state"],
    page: f.page ?? 1,
    per_page: f.per_page ?? 100,
  };
  return useQuery({
    queryKey: ["devices", query],
    queryFn: async ({ signal }) =>
      unwrap(await api.GET("/api/v1/devices", { params: { query }, signal })),
    staleTime: 10 * SECOND,
    refetchInterval: 30 * SECOND,
    placeholderData: keepPreviousData,
  });
}

export function useDevice(slug: string) {
  return useQuery({
    queryKey: ["device", slug],
    queryFn: async ({ signal }) =>
      unwrap(await api.GET("/api/v1/devices/{slug}", { params: { path: { slug } }, signal })),
    staleTime: 10 * SECOND,
    refetchInterval: 30 * SECOND,
  });
}

export function useInterfaceSearch(text: string, page = 1) {
  const q = text.trim();
  return useQuery({
    queryKey: ["interfaces", q, page],
    queryFn: async ({ signal }) =>
      unwrap(
        await api.GET("/api/v1/interfaces", { params: { query: { q, page, per_page: 100 } }, signal }),
      ),
    enabled: q !== "",
    staleTime: 30 * SECOND,
    refetchInterval: 60 * SECOND,
    placeholderData: keepPreviousData,
  });
}

export function usePollerHealth() {
  return useQuery({
    queryKey: ["poller-health"],
    queryFn: async ({ signal }) =>
      unwrap(await api.GET("/api/v1/poller/health", { signal })),
    staleTime: 5 * SECOND,
    refetchInterval: 15 * SECOND,
  });
}

export function useMeta() {
  return useQuery({
    queryKey: ["meta"],
    queryFn: async ({ signal }) => unwrap(await api.GET("/api/v1/meta", { signal })),
    staleTime: 300 * SECOND,
  });
}

export function useFacets() {
  return useQuery({
    queryKey: ["device-facets"],
    queryFn: async ({ signal }) =>
      unwrap(await api.GET("/api/v1/devices/facets", { signal })),
    staleTime: 300 * SECOND,
  });
}

export interface GraphRequest {
  iface: string;
  range?: RangeName;
  zoom?: { from: number; to: number };
  enabled?: boolean;
  max?: boolean;
  p95?: boolean;
}

export interface GraphResult {
  answer: GraphResponse;
  window: GraphWindow;
}

export function graphKey(r: GraphRequest): unknown[] {
  const span = r.zoom ? `${r.zoom.from}-${r.zoom.to}` : (r.range ?? "24h");
  return ["graph", r.iface, span, !!r.max, !!r.p95];
}

// graphQuery is the request of one graph; a preset's window is computed
// afresh on each run, so every refresh moves it forward.
export function graphQuery(r: GraphRequest) {
  return {
    queryKey: graphKey(r),
    queryFn: async ({ signal }: { signal: AbortSignal }): Promise<GraphResult> => {
      const window = r.zoom
        ? zoomWindow(r.zoom.from, r.zoom.to)
        : presetWindow(presetOf(r.range ?? "24h").seconds, Date.now());
      const query: operations["get-graph"]["parameters"]["query"] = {
        iface: r.iface,
        from: isoSeconds(window.from),
        to: isoSeconds(window.to),
        step: window.step,
      };
      if (r.max) query.max = true;
      if (r.p95) query.p95 = true;
      const answer = unwrap(await api.GET("/api/v1/graph", { params: { query }, signal }));
      return { answer, window };
    },
    enabled: r.enabled ?? true,
    staleTime: 30 * SECOND,
    refetchInterval: r.zoom ? (false as const) : 60 * SECOND,
  };
}

export function useGraph(r: GraphRequest) {
  return useQuery(graphQuery(r));
}
