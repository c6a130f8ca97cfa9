import { Link } from "@tanstack/react-router";
import { useMemo } from "react";
import { usePollerHealth } from "../api/hooks";
import type { PollerDeviceHealth } from "../api/types";
import { ErrorBox, FoldedLine, PageHeader, PollStateBadge, Truncated } from "../components/common";
import { DataTable, type TableColumn } from "../components/DataTable";
import { Badge, Card } from "../components/ui";
import { formatCount, formatCycleTime } from "../lib/format";
import { useSort } from "../lib/sort";
import { cn } from "../lib/utils";
import { POLLER_KEYS, nextCycleText, queueFill, type PollerKey } from "./poller";


// nowMs: the moment the answer came, which the next cycle is told from.
// Phones keep which device is in trouble and how: its state, its last
// cycle's time, its failures and, under its name, its last error. The rows
// near the view change as the page scrolls, so the columns whose text varies
// most take a width of their own rather than that of the rows drawn.
function pollerColumns(nowMs: number): TableColumn<PollerDeviceHealth, PollerKey>[] {
  return [
    {
      label: "Device",
      sort: "name",
      cellClass: "max-xl:w-full",
      cell: (d) => (
        <>
          <Link to="/devices/$slug" params={{ slug: d.slug }} search={{}} className="text-primary hover:underline">
            {d.name || d.slug}
          </Link>
          <FoldedLine oneLine until="xl" title={d.last_error || undefined}>
            {d.last_error || "—"}
          </FoldedLine>
        </>
      ),
    },
    { label: "State", sort: "state", cell: (d) => <PollStateBadge state={d.state} /> },
    {
      label: "Last cycle",
      sort: "cycle",
      right: true,
      cellClass: (d) => cn("num", d.last_cycle_s > d.interval_s / 2 && "font-bold text-warn"),
      cell: (d) => formatCycleTime(d.last_cycle_s),
    },
    {
      label: "Missed deadlines",
      sort: "missed",
      right: true,
      from: "md",
      cellClass: (d) => cn("num", d.missed_deadlines > 0 && "font-bold text-down"),
      cell: (d) => d.missed_deadlines,
    },
    {
      label: "Failures",
      sort: "failures",
      right: true,
      cellClass: (d) => cn("num", d.consecutive_failures > 0 && "font-bold text-down"),
      cell: (d) => d.consecutive_failures,
    },
    { label: "Varbinds", sort: "varbinds", right: true, from: "xl", cellClass: "num", cell: (d) => formatCount(d.varbinds) },
    {
      label: "Interval (base)",
      sort: "interval",
      right: true,
      from: "md",
      headClass: "min-w-[13rem]",
      cellClass: "num whitespace-nowrap",
      cell: (d) => {
        const backedOff = d.interval_s > d.base_interval_s;
        return (
          <>
            <span className={cn(backedOff && "font-bold text-warn")}>{d.interval_s} s</span>
            <span className="text-muted-foreground"> ({d.base_interval_s} s)</span>
            {backedOff && (
              <Badge variant="warn" className="ml-1.5">
                backed off
              </Badge>
            )}
          </>
        );
      },
    },
    { label: "Next cycle", sort: "next", right: true, from: "lg", cellClass: "num", cell: (d) => nextCycleText(d.next_cycle, nowMs) },
    {
      label: "Last error",
      from: "xl",
      headClass: "w-full",
      cell: (d) => (
        <span className="block w-0 min-w-full">
          <Truncated text={d.last_error} className="max-w-[24rem] text-muted-foreground" />
        </span>
      ),
    },
  ];
}

function StatCard({ id, label, value, hint, tone, children }: { id: string; label: string; value: string; hint?: string; tone?: "warn" | "down"; children?: React.ReactNode }) {
  return (
    <Card data-testid={id} className="p-3">
      <div className="text-xs font-medium tracking-wide text-muted-foreground uppercase">{label}</div>
      <div className={cn("num mt-1 text-2xl font-semibold", tone === "warn" && "text-warn", tone === "down" && "text-down")}>{value}</div>
      {hint && <div className="num mt-0.5 text-xs text-muted-foreground">{hint}</div>}
      {children}
    </Card>
  );
}

export function PollerScreen() {
  const q = usePollerHealth();
  const t = q.data?.totals;
  const fill = t ? queueFill(t.write_queue_depth, t.write_queue_capacity) : 0;
  const sort = useSort(q.data?.devices, POLLER_KEYS, "cycle", "desc");
  // The next cycle is told from the moment the answer came, so a render
  // for another reason (a sort) shows the same figures.
  const columns = useMemo(() => pollerColumns(q.dataUpdatedAt), [q.dataUpdatedAt]);
  const v = (f: (x: NonNullable<typeof t>) => string) => (t ? f(t) : "…");
  return (
    <div>
      <PageHeader title="Poller health" subtitle="Per-minute rates over the last minute · refreshes every 15 s" />
      {q.isError && <ErrorBox error={q.error} onRetry={() => void q.refetch()} className="mb-3" />}
      <div className="mb-4 grid grid-cols-2 gap-3 md:grid-cols-3 xl:grid-cols-5">
        <StatCard id="card-pdus" label="PDUs / min" value={v((x) => formatCount(x.pdus_per_min))} />
        <StatCard id="card-timeouts" label="Timeouts / min" value={v((x) => formatCount(x.timeouts_per_min))} tone={t && t.timeouts_per_min > 0 ? "warn" : undefined} />
        <StatCard id="card-deadlines" label="Deadline misses / min" value={v((x) => formatCount(x.deadline_misses_per_min))} tone={t && t.deadline_misses_per_min > 0 ? "down" : undefined} />
        <StatCard
          id="card-queue"
          label="Write queue"
          value={v((x) => `${formatCount(x.write_queue_depth)} / ${formatCount(x.write_queue_capacity)}`)}
          hint={t ? `${fill.toFixed(1)}% full` : undefined}
          tone={fill > 50 ? "warn" : undefined}
        >
          <div className="mt-2 h-1.5 overflow-hidden rounded-full bg-muted">
            <div className={cn("h-full", fill > 50 ? "bg-warn" : "bg-primary")} style={{ width: `${Math.min(100, fill)}%` }} />
          </div>
        </StatCard>
        <StatCard id="card-degraded" label="Degraded devices" value={v((x) => formatCount(x.devices_degraded))} tone={t && t.devices_degraded > 0 ? "warn" : undefined} />
      </div>
      <Card className="overflow-hidden">
        <div className="border-b px-3 py-2 font-semibold">
          Devices {q.data && <span className="num text-sm font-normal text-muted-foreground">({q.data.devices.length})</span>}
        </div>
        <DataTable
          testId="poller-table"
          sort={sort}
          columns={columns}
          rowKey={(d) => d.slug}
          rowProps={() => ({ "data-testid": "poller-row" })}
          windowed
        />
      </Card>
    </div>
  );
}
