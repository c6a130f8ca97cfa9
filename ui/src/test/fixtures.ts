// Small API answers for DOM tests, each a valid body with the fields given.
import type { DeviceList, DeviceSummary, DeviceView, GraphResponse, InterfaceHit, InterfaceList, InterfaceView, Meta, PollerDeviceHealth, PollerHealth } from "../api/types";

export const meta: Meta = {
  version: "0.0.0-test",
  build: "",
  retention: { hot: "720h0m0s", fiveminute: "2160h0m0s", long: "9600h0m0s" },
  now: "2026-03-01T12:00:00Z",
};

export function summary(p: Partial<DeviceSummary> & { slug: string }): DeviceSummary {
  return {
    name: p.slug,
    kind: "network",
    site: "fra1",
    role: "access",
    mgmt_ip: "192.0.2.1",
    profile: "cisco-ios",
    reachability: "up",
    poll_state: "ok",
    last_seen: "2026-03-01T11:59:00Z",
    interfaces_total: 2,
    interfaces_down: 0,
    warnings: [],
    ...p,
  };
}

export function deviceList(items: DeviceSummary[]): DeviceList {
  return { items, page: 1, per_page: 100, total: items.length };
}

export function iface(p: Partial<InterfaceView> & { ifname: string }): InterfaceView {
  return {
    id: `if-${p.ifname}`,
    ifindex: 1,
    ifdescr: p.ifname,
    ifalias: "",
    ifphysaddr: "00:11:22:33:44:55",
    ifspeed: 1e9,
    ifhighspeed: 1000,
    iftype: 6,
    admin_status: 1,
    oper_status: 1,
    has_hc_counters: true,
    excluded: false,
    first_seen: "2026-02-01T00:00:00Z",
    last_discovered: "2026-03-01T11:00:00Z",
    unreliable: false,
    retired_at: null,
    in_bps: 1e6,
    out_bps: 2e6,
    in_errors_ps: 0,
    out_errors_ps: 0,
    ...p,
  };
}

export function device(p: Partial<DeviceView> & { slug: string }): DeviceView {
  return {
    name: p.slug,
    kind: "network",
    site: "fra1",
    role: "access",
    profile: "cisco-ios",
    enabled: true,
    mgmt_ip: "192.0.2.1",
    addresses: ["192.0.2.1"],
    snmp_version: "v2c",
    sys_name: p.slug,
    sys_object_id: "1.3.6.1.4.1.9.1.1208",
    sys_descr: "Cisco IOS Software",
    hw_serial: "",
    uptime_seconds: 3600,
    reachability: "up",
    poll_state: "ok",
    warnings: [],
    last_seen: "2026-03-01T11:59:00Z",
    created_at: "2026-02-01T00:00:00Z",
    parents: [],
    groups: [],
    interfaces: [],
    ...p,
  };
}

export function hit(p: Partial<InterfaceHit> & { ifname: string }): InterfaceHit {
  return {
    id: `if-${p.ifname}`,
    device: { slug: "sw-1", name: "sw-1" },
    ifalias: "",
    ifdescr: p.ifname,
    oper_status: 1,
    admin_status: 1,
    speed_bps: 1e9,
    in_bps: 1e6,
    out_bps: 2e6,
    ...p,
  };
}

export function hits(items: InterfaceHit[]): InterfaceList {
  return { items, page: 1, per_page: 100, total: items.length };
}

export function pollerRow(p: Partial<PollerDeviceHealth> & { slug: string }): PollerDeviceHealth {
  return {
    name: p.slug,
    state: "ok",
    varbinds: 40,
    interval_s: 60,
    base_interval_s: 60,
    last_cycle_s: 1.5,
    missed_deadlines: 0,
    consecutive_failures: 0,
    last_error: "",
    next_cycle: null,
    profile: "cisco-ios",
    ...p,
  };
}

export function poller(devices: PollerDeviceHealth[]): PollerHealth {
  return {
    devices,
    totals: {
      pdus_per_min: 120,
      timeouts_per_min: 0,
      deadline_misses_per_min: 0,
      write_queue_depth: 0,
      write_queue_capacity: 100000,
      devices_degraded: 0,
    },
  };
}

export function graph(p: Partial<GraphResponse> = {}): GraphResponse {
  return {
    iface: { id: "if-ge-0/0/1", ifname: "ge-0/0/1", ifalias: "", speed_bps: 1e9, device: { slug: "sw-1", name: "sw-1" } },
    step_seconds: 60,
    tier: "raw",
    partial: [],
    unreliable: false,
    series: { in: [], out: [] },
    ...p,
  };
}
