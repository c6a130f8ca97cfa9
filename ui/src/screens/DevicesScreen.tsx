import { Link, getRouteApi, useNavigate } from "@tanstack/react-router";
import { ChevronLeft, ChevronRight, Server, X } from "lucide-react";
import { useEffect, useState } from "react";
import { useDevices, useFacets } from "../api/hooks";
import type { DeviceSummary } from "../api/types";
import { EmptyState, ErrorBox, PageHeader, PollStateBadge, ReachabilityIcon, SearchInput, WarningBadge } from "../components/common";
import { DataTable, type TableColumn } from "../components/DataTable";
import { Button, Card, Skeleton } from "../components/ui";
import { formatAgo, formatCount } from "../lib/format";
import type { DevicesSearch } from "../lib/search";
import { useSort, type SortValue } from "../lib/sort";
import { REACHABILITY_ORDER, reachabilityLook } from "../lib/status";
import { useDebounced } from "../lib/useDebounced";
import { cn } from "../lib/utils";
import { deviceStatusRank, pageCount, statusCounts } from "./devices";

const route = getRouteApi("/");

type Key = "status" | "name" | "site" | "role" | "kind" | "mgmt" | "profile" | "poll" | "ifaces" | "seen";

const SORT_KEYS: Record<Key, (d: DeviceSummary) => SortValue> = {
  status: deviceStatusRank,
  name: (d) => d.name.toLowerCase(),
  site: (d) => d.site.toLowerCase(),
  role: (d) => d.role.toLowerCase(),
  kind: (d) => d.kind,
  mgmt: (d) => d.mgmt_ip,
  profile: (d) => d.profile,
  poll: (d) => d.poll_state,
  ifaces: (d) => d.interfaces_down,
  seen: (d) => (d.last_seen ? Date.parse(d.last_seen) : undefined),
};

const COLUMNS: TableColumn<DeviceSummary, Key>[] = [
  { label: "Status", sort: "status", cell: (d) => <ReachabilityIcon value={d.reachability} showLabel="sm" /> },
  {
    label: "Name",
    sort: "name",
    cell: (d) => (
      <span className="inline-flex flex-wrap items-center gap-1.5">
        <Link to="/devices/$slug" params={{ slug: d.slug }} search={{}} className="font-medium text-primary hover:underline">
          {d.name}
        </Link>
        {d.warnings.map((w) => (
          <WarningBadge key={w} code={w} compact />
        ))}
      </span>
    ),
  },
  { label: "Site", sort: "site", from: "md", cell: (d) => d.site || "—" },
  { label: "Role", sort: "role", from: "md", cell: (d) => d.role || "—" },
  { label: "Kind", sort: "kind", from: "xl", cellClass: "text-muted-foreground", cell: (d) => d.kind },
  { label: "Mgmt IP", sort: "mgmt", from: "lg", cellClass: "mono", cell: (d) => d.mgmt_ip || "—" },
  { label: "Profile", sort: "profile", from: "xl", cellClass: "mono text-muted-foreground", cell: (d) => d.profile },
  { label: "Poll", sort: "poll", from: "sm", cell: (d) => <PollStateBadge state={d.poll_state} /> },
  {
    label: "Ifaces down / total",
    sort: "ifaces",
    right: true,
    cellClass: "num",
    cell: (d) => (
      <>
        <span className={cn(d.interfaces_down > 0 && "font-bold text-down")}>{d.interfaces_down}</span>
        {" / "}
        {d.interfaces_total}
      </>
    ),
  },
  {
    label: "Last seen",
    sort: "seen",
    right: true,
    cellClass: "num text-muted-foreground",
    cell: (d) => <span title={d.last_seen ?? undefined}>{formatAgo(d.last_seen)}</span>,
  },
];

const selectClass =
  "h-8 rounded-md border border-input bg-card px-2 text-sm focus:outline-none focus-visible:ring-2 focus-visible:ring-ring";

function FilterSelect({ label, all, value, options, onChange }: { label: string; all: string; value?: string; options: { value: string; label: string }[]; onChange: (v?: string) => void }) {
  return (
    <select aria-label={label} className={selectClass} value={value ?? ""} onChange={(e) => onChange(e.target.value || undefined)}>
      <option value="">{all}</option>
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
      {value && !options.some((o) => o.value === value) && <option value={value}>{value}</option>}
    </select>
  );
}

export function DevicesScreen() {
  const search = route.useSearch();
  const navigate = useNavigate({ from: "/" });
  const page = search.page ?? 1;
  const devices = useDevices({ ...search, page, per_page: 100 });
  const facets = useFacets();
  const [text, setText] = useState(search.q ?? "");
  const debounced = useDebounced(text);
  const filtered = !!(search.q || search.site || search.role || search.kind || search.state);

  useEffect(() => {
    const q = debounced === "" ? undefined : debounced;
    if (q !== search.q) void navigate({ search: (s: DevicesSearch) => ({ ...s, q, page: undefined }), replace: true });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [debounced]);

  const setFilter = (patch: Partial<DevicesSearch>) =>
    void navigate({ search: (s: DevicesSearch) => ({ ...s, ...patch, page: undefined }), replace: true });

  const data = devices.data;
  const items = data?.items ?? [];
  const sort = useSort(items, SORT_KEYS, "status");
  const counts = statusCounts(items);
  const pages = pageCount(data?.total ?? 0, 100);

  const subtitle = data
    ? `${formatCount(data.total)} ${data.total === 1 ? "device" : "devices"}${filtered ? " match the filters" : ""} · refreshes every 30 s`
    : "Loading…";

  return (
    <div>
      <PageHeader title="Devices" subtitle={subtitle} />
      <div className="mb-3 flex flex-wrap items-center gap-2">
        <SearchInput testId="device-search" className="w-64" value={text} onChange={setText} placeholder="Search name, slug, IP…" label="Search devices" />
        <FilterSelect label="Site" all="All sites" value={search.site} options={(facets.data?.sites ?? []).map((v) => ({ value: v, label: v }))} onChange={(site) => setFilter({ site })} />
        <FilterSelect label="Role" all="All roles" value={search.role} options={(facets.data?.roles ?? []).map((v) => ({ value: v, label: v }))} onChange={(role) => setFilter({ role })} />
        <FilterSelect label="Kind" all="All kinds" value={search.kind} options={(facets.data?.kinds ?? []).map((v) => ({ value: v, label: v }))} onChange={(kind) => setFilter({ kind })} />
        <FilterSelect
          label="State"
          all="Any state"
          value={search.state}
          options={(["up", "down", "warning", "unknown", "maintenance"] as const).map((v) => ({ value: v, label: reachabilityLook(v).label }))}
          onChange={(state) => setFilter({ state })}
        />
        {filtered && (
          <Button
            variant="ghost"
            onClick={() => {
              setText("");
              void navigate({ search: {}, replace: true });
            }}
          >
            <X aria-hidden /> Clear filters
          </Button>
        )}
        <div data-testid="status-chips" className="ml-auto hidden items-center gap-1.5 md:flex">
          {REACHABILITY_ORDER.filter((r) => r === "down" || counts[r] > 0).map((r) => {
            const look = reachabilityLook(r);
            const current = search.state === r;
            return (
              <button
                key={r}
                type="button"
                data-status={r}
                onClick={() => setFilter({ state: current ? undefined : r })}
                className={cn(
                  "inline-flex cursor-pointer items-center gap-1.5 rounded-full border bg-card px-2.5 py-0.5 text-xs hover:bg-accent",
                  current && "border-primary",
                )}
              >
                <ReachabilityIcon value={r} />
                <span className="num font-bold">{counts[r]}</span>
                <span className="text-muted-foreground">{look.label.toLowerCase()}</span>
              </button>
            );
          })}
        </div>
      </div>
      {devices.isError && <ErrorBox error={devices.error} onRetry={() => void devices.refetch()} className="mb-3" />}
      {/* A failed first answer has no items to tell of: the error box stands alone. */}
      {(data || devices.isPending) && (
        <Card className="overflow-hidden">
          {devices.isPending ? (
            <div className="space-y-2 p-3" role="status" aria-label="loading devices">
              {Array.from({ length: 8 }, (_, i) => (
                <Skeleton key={i} className="h-7" />
              ))}
            </div>
          ) : items.length === 0 ? (
            filtered ? (
              <EmptyState icon={Server} title="No devices match these filters" hint="Try a different search term or clear the filters." />
            ) : (
              <EmptyState icon={Server} title="No devices yet" hint="Add a device with POST /api/v1/devices and it will appear here once discovery completes." />
            )
          ) : (
            <DataTable
              testId="devices-table"
              sort={sort}
              columns={COLUMNS}
              rowKey={(d) => d.slug}
              rowProps={(d) => ({ "data-testid": "device-row", "data-slug": d.slug })}
            />
          )}
        </Card>
      )}
      {pages > 1 && (
        <div className="mt-3 flex items-center justify-end gap-2 text-sm">
          <span className="text-muted-foreground">
            Page {page} of {pages}
          </span>
          <Button size="sm" disabled={page <= 1} onClick={() => void navigate({ search: (s: DevicesSearch) => ({ ...s, page: page - 1 }) })}>
            <ChevronLeft aria-hidden /> Previous
          </Button>
          <Button size="sm" disabled={page >= pages} onClick={() => void navigate({ search: (s: DevicesSearch) => ({ ...s, page: page + 1 }) })}>
            Next <ChevronRight aria-hidden />
          </Button>
        </div>
      )}
    </div>
  );
}
