import { Link, getRouteApi, useNavigate } from "@tanstack/react-router";
import { AlertTriangle, ChevronDown, ChevronRight, ExternalLink, LayoutGrid, Network } from "lucide-react";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { useDevice } from "../api/hooks";
import type { DeviceView, InterfaceView } from "../api/types";
import { EmptyState, ErrorBox, FoldedLine, HoverHint, IfStatus, NoValue, PageHeader, PollStateBadge, ReachabilityIcon, SearchInput, Truncated, WarningBadge } from "../components/common";
import { DataTable, type TableColumn } from "../components/DataTable";
import { Badge, Button, Card, Skeleton } from "../components/ui";
import { LazyGraph, useNearView } from "../graph/LazyGraph";
import { formatAgo, formatDuration, formatErrorRate, formatPercent, formatRate, formatSpeed } from "../lib/format";
import type { DeviceSearch } from "../lib/search";
import { useSort } from "../lib/sort";
import { COUNTER_32BIT } from "../lib/status";
import { cn } from "../lib/utils";
import { IF_KEYS, downCount, isHidden, linkSpeed, shownInterfaces, utilisation, type IfKey } from "./devices";

const route = getRouteApi("/devices/$slug");

// A field of the device card; a `folded` field is left out on phones until
// the card is unfolded, so that the interfaces follow the first screen.
function Field({ label, wide, folded, children, testId }: { label: string; wide?: boolean; folded?: boolean; children: ReactNode; testId?: string }) {
  return (
    <div className={cn("min-w-0", wide && "col-span-2", folded && "hidden sm:block")} data-testid={testId}>
      <div className="text-[0.7rem] font-medium tracking-wide text-muted-foreground uppercase">{label}</div>
      <div className="mt-0.5 break-words">{children}</div>
    </div>
  );
}

// DeviceHeader shows on phones what tells whether the device is in trouble
// (reachability, poll state, uptime, last seen, address, warnings) and folds
// the rest behind "More details".
function DeviceHeader({ d }: { d: DeviceView }) {
  const unreliable = d.interfaces.filter((i) => i.unreliable).length;
  const [more, setMore] = useState(false);
  const folded = !more;
  return (
    <Card data-testid="device-header" className="mb-4 grid grid-cols-2 gap-4 p-4 xl:grid-cols-4">
      <Field label="Reachability">
        <ReachabilityIcon value={d.reachability} showLabel />
      </Field>
      <Field label="Poll state">
        <PollStateBadge state={d.poll_state} />
      </Field>
      <Field label="Uptime">
        <span className="num">{formatDuration(d.uptime_seconds)}</span>
      </Field>
      <Field label="Last seen">
        <span title={d.last_seen ?? undefined}>{formatAgo(d.last_seen)}</span>
      </Field>
      <Field label="Mgmt IP">
        <span className="mono">{d.mgmt_ip || "—"}</span>
        {d.addresses.length > 1 && <span className="text-muted-foreground"> +{d.addresses.length - 1}</span>}
      </Field>
      <Field label="Profile" folded={folded}>
        <span className="mono">{d.profile}</span>
        {d.snmp_version && <span className="text-muted-foreground"> · SNMP {d.snmp_version}</span>}
      </Field>
      <Field label="Site / role" folded={folded}>
        {d.site || "—"} <span className="text-muted-foreground">/</span> {d.role || "—"}
      </Field>
      <Field label="Kind" folded={folded}>
        <span className="inline-flex items-center gap-1.5">
          {d.kind}
          {!d.enabled && <Badge variant="outline">disabled</Badge>}
        </span>
      </Field>
      <Field label="System description" folded={folded} wide>
        <span className="text-sm">{d.sys_descr || "—"}</span>
      </Field>
      <Field label="sysObjectID / serial" folded={folded}>
        <span className="mono">{d.sys_object_id || "—"}</span>
        {d.hw_serial && <span> · {d.hw_serial}</span>}
      </Field>
      <Field label="Parents" folded={folded}>
        {d.parents.length === 0 ? (
          <span className="text-muted-foreground">none</span>
        ) : (
          <span className="flex flex-wrap gap-x-2">
            {d.parents.map((p) => (
              <Link key={p.slug} to="/devices/$slug" params={{ slug: p.slug }} search={{}} className="text-primary hover:underline">
                {p.name}
              </Link>
            ))}
          </span>
        )}
      </Field>
      <Field label="Groups" folded={folded} wide>
        {d.groups.length === 0 ? (
          <span className="text-muted-foreground">none</span>
        ) : (
          <span className="flex flex-wrap gap-1">
            {d.groups.map((g) => (
              <Badge key={g.id} variant="outline" title={g.kind}>
                {g.name}
              </Badge>
            ))}
          </span>
        )}
      </Field>
      {d.warnings.length > 0 && (
        <Field label="Warnings" wide testId="device-warnings">
          <span className="flex flex-wrap gap-1">
            {d.warnings.map((w) => (
              <WarningBadge key={w} code={w} count={w === COUNTER_32BIT ? unreliable : undefined} />
            ))}
          </span>
        </Field>
      )}
      <Button
        size="sm"
        variant="ghost"
        data-testid="device-more"
        aria-expanded={more}
        className="col-span-2 justify-self-start sm:hidden"
        onClick={() => setMore(!more)}
      >
        {more ? <ChevronDown aria-hidden /> : <ChevronRight aria-hidden />}
        {more ? "Fewer details" : "More details"}
      </Button>
    </Card>
  );
}


function UtilCell({ value }: { value: number | undefined }) {
  if (value === undefined) return <NoValue />;
  const color = value >= 90 ? "bg-down" : value >= 70 ? "bg-warn" : "bg-primary";
  return (
    <span className="inline-flex items-center justify-end gap-2">
      <span className="hidden h-1.5 w-14 overflow-hidden rounded-full bg-muted sm:inline-block">
        <span className={cn("block h-full", color)} style={{ width: `${Math.min(100, Math.max(0, value))}%` }} />
      </span>
      <span className="num">{formatPercent(value)}</span>
    </span>
  );
}

const UNRELIABLE_RATE = <span className="text-muted-foreground">n/a</span>;

function unreliableHint(i: InterfaceView): string {
  return `32-bit counters: not trustworthy at ${formatSpeed(linkSpeed(i))}. They wrap too fast to compute a reliable rate, so no rate or graph is shown. Enable 64-bit (ifHC*) counters on the device.`;
}

function errorRateClass(v: number | null) {
  return cn("num", v !== null && v > 0 && "font-bold text-warn");
}

// deviceDown: the device is down, so no port's status is current.
function interfaceColumns(deviceDown: boolean, open: Set<string>, flip: (id: string) => void): TableColumn<InterfaceView, IfKey>[] {
  return [
    {
      label: "",
      headClass: "w-8",
      cellClass: "px-1",
      cell: (i) =>
        !i.unreliable && (
          <Button
            variant="ghost"
            size="icon"
            className="size-6"
            aria-label={open.has(i.id) ? "Hide graph" : "Show graph"}
            aria-expanded={open.has(i.id)}
            onClick={(e) => {
              e.stopPropagation();
              flip(i.id);
            }}
          >
            {open.has(i.id) ? <ChevronDown aria-hidden /> : <ChevronRight aria-hidden />}
          </Button>
        ),
    },
    { label: "Status", sort: "status", from: "sm", cell: (i) => <IfStatus admin={i.admin_status} oper={i.oper_status} stale={deviceDown} /> },
    {
      label: "Port",
      sort: "port",
      cellClass: "whitespace-nowrap max-md:w-full",
      cell: (i) => (
        <>
          <span className="inline-flex items-center gap-1.5">
            {/* Phones leave the status column out and show its icon here. */}
            <span className="sm:hidden">
              <IfStatus admin={i.admin_status} oper={i.oper_status} stale={deviceDown} showLabel={false} />
            </span>
            <span className="mono font-bold">{i.ifname}</span>
            {i.unreliable && (
              <HoverHint content={unreliableHint(i)}>
                <span data-testid="unreliable-flag" tabIndex={0} aria-label={`Unreliable: ${unreliableHint(i)}`} className="text-warn">
                  <AlertTriangle className="size-3.5" aria-hidden />
                </span>
              </HoverHint>
            )}
            {i.retired_at ? <Badge variant="outline">retired</Badge> : i.excluded ? <Badge variant="outline">excluded</Badge> : null}
          </span>
          {i.ifalias && <FoldedLine title={i.ifalias}>{i.ifalias}</FoldedLine>}
        </>
      ),
    },
    {
      label: "Alias",
      sort: "alias",
      from: "md",
      cell: (i) => <Truncated text={i.ifalias} className="max-w-[22rem]" />,
    },
    { label: "Speed", sort: "speed", right: true, from: "sm", cellClass: "num", cell: (i) => formatSpeed(linkSpeed(i)) },
    { label: "In", sort: "in", right: true, cellClass: "num", cell: (i) => (i.unreliable ? UNRELIABLE_RATE : formatRate(i.in_bps)) },
    { label: "Out", sort: "out", right: true, cellClass: "num", cell: (i) => (i.unreliable ? UNRELIABLE_RATE : formatRate(i.out_bps)) },
    { label: "Util", sort: "util", right: true, cell: (i) => <UtilCell value={utilisation(i)} /> },
    { label: "In err/s", sort: "inerr", right: true, from: "xl", cellClass: (i) => errorRateClass(i.in_errors_ps), cell: (i) => formatErrorRate(i.in_errors_ps) },
    { label: "Out err/s", sort: "outerr", right: true, from: "xl", cellClass: (i) => errorRateClass(i.out_errors_ps), cell: (i) => formatErrorRate(i.out_errors_ps) },
  ];
}

function InterfaceTable({ rows, deviceDown }: { rows: InterfaceView[]; deviceDown: boolean }) {
  const sort = useSort(rows, IF_KEYS, "port");
  const [open, setOpen] = useState<Set<string>>(new Set());
  const flip = (id: string) =>
    setOpen((s) => {
      const n = new Set(s);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });
  return (
    <DataTable
      testId="interfaces-table"
      sort={sort}
      columns={interfaceColumns(deviceDown, open, flip)}
      rowKey={(i) => i.id}
      rowProps={(i) => ({
        "data-testid": "if-row",
        "data-ifname": i.ifname,
        "data-unreliable": i.unreliable ? "" : undefined,
        onClick: i.unreliable ? undefined : () => flip(i.id),
        className: cn(
          !i.unreliable && "cursor-pointer hover:bg-accent/40",
          open.has(i.id) && "bg-accent/50",
          isHidden(i) && "opacity-55",
          i.unreliable && "bg-warn/5",
        ),
      })}
      after={(i) =>
        open.has(i.id) && (
          <tr className="border-b bg-accent/20">
            <td colSpan={10} className="px-3 py-2">
              <div className="mb-1 flex items-center justify-between text-xs text-muted-foreground">
                <span>
                  Last 24 h · <span className="mono">{i.ifname}</span>
                </span>
                <Link
                  to="/graph/$ifaceId"
                  params={{ ifaceId: i.id }}
                  search={{ range: "24h" }}
                  data-testid="open-graph"
                  className="inline-flex items-center gap-1 text-primary hover:underline"
                >
                  Open graph view <ExternalLink className="size-3.5" aria-hidden />
                </Link>
              </div>
              <LazyGraph iface={i.id} range="24h" variant="full" height={230} forceMount />
            </td>
          </tr>
        )
      }
    />
  );
}

function GraphCard({ i, force }: { i: InterfaceView; force: boolean }) {
  const { ref, near } = useNearView(force);
  return (
    <Card data-testid="graph-card" data-ifname={i.ifname} className="min-w-0 p-3">
      <div className="mb-1 flex items-baseline justify-between gap-2 text-sm">
        <div className="min-w-0 truncate">
          <Link to="/graph/$ifaceId" params={{ ifaceId: i.id }} search={{ range: "24h" }} className="mono font-bold text-primary hover:underline">
            {i.ifname}
          </Link>
          {i.ifalias && (
            <span className="ml-2 text-muted-foreground" title={i.ifalias}>
              {i.ifalias}
            </span>
          )}
        </div>
        <span className="num shrink-0 text-xs text-muted-foreground">
          {i.unreliable ? "n/a" : `${formatRate(i.in_bps)} / ${formatRate(i.out_bps)}`}
        </span>
      </div>
      <div ref={ref} style={{ minHeight: 120 }}>
        {near && <LazyGraph iface={i.id} range="24h" variant="compact" height={120} forceMount />}
      </div>
    </Card>
  );
}

// GraphGrid mounts cards in steps of 8 every 30 ms, or sooner when a card nears the view.
function GraphGrid({ rows }: { rows: InterfaceView[] }) {
  const [mounted, setMounted] = useState(0);
  useEffect(() => {
    if (mounted >= rows.length) return;
    const t = setTimeout(() => setMounted((m) => m + 8), 30);
    return () => clearTimeout(t);
  }, [mounted, rows.length]);
  return (
    <div data-testid="graph-grid" className="grid grid-cols-1 gap-3 p-3 sm:grid-cols-2 xl:grid-cols-3 2xl:grid-cols-4">
      {rows.map((i, idx) => (
        <GraphCard key={i.id} i={i} force={idx < mounted} />
      ))}
    </div>
  );
}

export function DeviceScreen() {
  const { slug } = route.useParams();
  const search = route.useSearch();
  const navigate = useNavigate({ from: "/devices/$slug" });
  const q = useDevice(slug);
  const [filter, setFilter] = useState("");
  const [showHidden, setShowHidden] = useState(false);
  const d = q.data;
  const all = useMemo(() => d?.interfaces ?? [], [d]);
  const rows = useMemo(() => shownInterfaces(all, filter, showHidden), [all, filter, showHidden]);
  const hiddenCount = all.filter(isHidden).length;

  if (q.isPending) return <Skeleton className="h-64" role="status" aria-label="loading device" />;
  if (!d) return <ErrorBox error={q.error} onRetry={() => void q.refetch()} />;
  const deviceDown = d.reachability === "down";
  const down = downCount(rows);
  return (
    <div>
      {q.isError && <ErrorBox error={q.error} onRetry={() => void q.refetch()} className="mb-3" />}
      <PageHeader
        title={
          <span className="inline-flex items-center gap-2">
            <ReachabilityIcon value={d.reachability} className="size-5" />
            {d.name}
            <span className="mono text-sm font-normal text-muted-foreground">{d.slug}</span>
          </span>
        }
        subtitle={
          <Link to="/" search={{}} className="text-primary hover:underline">
            ← All devices
          </Link>
        }
      />
      {d.retired_at && (
        <div className="mb-3 rounded-md border border-warn/50 bg-warn/10 px-3 py-2 text-sm">
          Retired {formatAgo(d.retired_at)}. Its history is kept; it is no longer polled.
        </div>
      )}
      <DeviceHeader d={d} />
      {deviceDown && (
        <div data-testid="device-down-note" className="mb-3 rounded-md border border-down/50 bg-down/10 px-3 py-2 text-sm">
          Down: the status of its interfaces is unknown and no live rates are shown until it answers again.
        </div>
      )}
      <Card>
        <div className="flex flex-wrap items-center gap-3 border-b px-3 py-2">
          <h2 className="font-semibold">
            Interfaces{" "}
            <span className="num text-sm font-normal text-muted-foreground">
              ({rows.length}
              {deviceDown ? ", status unknown" : down > 0 ? `, ${down} down` : ""})
            </span>
          </h2>
          <SearchInput className="w-56" value={filter} onChange={setFilter} placeholder="Filter ports / aliases…" label="Filter interfaces" />
          {hiddenCount > 0 && (
            <label className="inline-flex items-center gap-1.5 text-sm text-muted-foreground">
              <input type="checkbox" checked={showHidden} onChange={(e) => setShowHidden(e.target.checked)} />
              show excluded/retired ({hiddenCount})
            </label>
          )}
          <Button
            className="ml-auto"
            data-testid="graphs-toggle"
            variant={search.graphs ? "pressed" : "outline"}
            aria-pressed={!!search.graphs}
            onClick={() =>
              void navigate({ search: (s: DeviceSearch) => ({ ...s, graphs: s.graphs ? undefined : true }), replace: true })
            }
          >
            <LayoutGrid aria-hidden /> Graphs
          </Button>
        </div>
        {search.graphs ? (
          <GraphGrid rows={rows} />
        ) : rows.length === 0 ? (
          <EmptyState
            icon={Network}
            title="No interfaces"
            hint={filter.trim() ? "No interface matches the filter." : "Discovery has not found any monitored interfaces yet."}
          />
        ) : (
          <InterfaceTable rows={rows} deviceDown={deviceDown} />
        )}
      </Card>
    </div>
  );
}
