// Answer bodies the screens read. The generated OpenAPI types check these
// against the server's document where it already describes the operation
// (see api/contract.ts); the rest are written by hand until the server
// declares their schemas.

export type Time = string;
export type Point = [number, number | null];

export interface Meta {
  version: string;
  build: string;
  retention: { hot: string; fiveminute?: string; long?: string };
}

export interface DeviceSummary {
  slug: string;
  name: string;
  kind: string;
  site: string;
  role: string;
  mgmt_ip: string;
  profile: string;
  reachability: string;
  poll_state: string;
  last_seen: Time | null;
  interfaces_total: number;
  interfaces_down: number;
  warnings: string[];
}

export interface Page<T> {
  items: T[];
  page: number;
  per_page: number;
  total: number;
}

export type DeviceList = Page<DeviceSummary>;

export interface DeviceFacets {
  sites: string[];
  roles: string[];
  kinds: string[];
}

export interface InterfaceView {
  id: string;
  ifindex: number;
  ifname: string;
  ifdescr: string;
  ifalias: string;
  ifphysaddr: string;
  ifspeed: number;
  ifhighspeed: number;
  iftype: number;
  admin_status: number;
  oper_status: number;
  has_hc_counters: boolean;
  excluded: boolean;
  first_seen: Time;
  last_discovered: Time;
  unreliable: boolean;
  retired_at: Time | null;
  in_bps: number | null;
  out_bps: number | null;
  in_errors_ps: number | null;
  out_errors_ps: number | null;
}

export interface DeviceView {
  slug: string;
  name: string;
  kind: string;
  site: string;
  role: string;
  profile: string;
  enabled: boolean;
  mgmt_ip: string;
  addresses: string[];
  snmp_version?: string;
  sys_name: string;
  sys_object_id: string;
  sys_descr: string;
  hw_serial: string;
  uptime_seconds: number | null;
  reachability: string;
  poll_state: string;
  warnings: string[];
  last_seen: Time | null;
  created_at: Time;
  retired_at?: Time;
  parents: { slug: string; name: string }[];
  groups: { id: string; name: string; kind: string }[];
  interfaces: InterfaceView[];
}

export interface InterfaceHit {
  id: string;
  device: { slug: string; name: string };
  ifname: string;
  ifalias: string;
  ifdescr: string;
  oper_status: number;
  admin_status: number;
  speed_bps: number;
  in_bps: number | null;
  out_bps: number | null;
}

export type InterfaceList = Page<InterfaceHit>;

export interface TimeSpan {
  from: Time;
  to: Time;
}

export interface GraphTier {
  from: Time;
  to: Time;
  tier: string;
  step_seconds: number;
}

export interface GraphResponse {
  iface: { id: string; ifname: string; ifalias: string; speed_bps: number; device: { slug: string; name: string } };
  step_seconds: number;
  tier: string;
  stitched_at?: Time;
  tiers?: GraphTier[];
  unreliable_reason?: string;
  partial: TimeSpan[];
  unreliable: boolean;
  series: { in: Point[]; out: Point[]; in_max?: Point[]; out_max?: Point[] };
  p95?: { in_bps: number | null; out_bps: number | null; source: string; coverage: number };
}

export interface PollerDeviceHealth {
  slug: string;
  name: string;
  state: string;
  varbinds: number;
  interval_s: number;
  base_interval_s: number;
  last_cycle_s: number;
  missed_deadlines: number;
  consecutive_failures: number;
  last_error: string;
  next_cycle: Time | null;
  profile: string;
}

export interface PollerHealth {
  devices: PollerDeviceHealth[];
  totals: {
    pdus_per_min: number;
    timeouts_per_min: number;
    deadline_misses_per_min: number;
    write_queue_depth: number;
    write_queue_capacity: number;
    devices_degraded: number;
  };
}
