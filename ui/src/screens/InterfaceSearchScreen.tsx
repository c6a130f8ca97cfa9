import { Link, getRouteApi, useNavigate } from "@tanstack/react-router";
import { Network } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { useInterfaceSearch } from "../api/hooks";
import type { InterfaceHit } from "../api/types";
import { EmptyState, ErrorBox, FoldedLine, IfStatus, NoValue, PageHeader, SearchInput } from "../components/common";
import { DataTable, type TableColumn } from "../components/DataTable";
import { Card, Skeleton } from "../components/ui";
import { LazyGraph } from "../graph/LazyGraph";
import { formatCount, formatRate, formatSpeed } from "../lib/format";
import type { InterfacesSearch } from "../lib/search";
import { useSort, type SortValue } from "../lib/sort";
import { useDebounced } from "../lib/useDebounced";
import { markFirst } from "./highlight";

const route = getRouteApi("/interfaces");

type Key = "status" | "device" | "port" | "alias" | "speed" | "in" | "out";

const KEYS: Record<Key, (h: InterfaceHit) => SortValue> = {
  status: (h) => h.oper_status,
  device: (h) => h.device.name.toLowerCase(),
  port: (h) => h.ifname,
  alias: (h) => h.ifalias.toLowerCase(),
  speed: (h) => h.speed_bps,
  in: (h) => h.in_bps,
  out: (h) => h.out_bps,
};

function Marked({ text, needle }: { text: string; needle: string }) {
  if (!text) return <NoValue />;
  const [before, hit, after] = markFirst(text, needle);
  if (!hit) return <>{text}</>;
  return (
    <>
      {before}
      <mark className="rounded-sm bg-primary/25 text-inherit">{hit}</mark>
      {after}
    </>
  );
}

function DeviceLink({ hit }: { hit: InterfaceHit }) {
  return (
    <Link to="/devices/$slug" params={{ slug: hit.device.slug }} search={{}} className="text-primary hover:underline">
      {hit.device.name}
    </Link>
  );
}

// The port and alias cells mark the text searched for. Phones keep the port
// with its status and rates, and fold its device and alias under the port.
function hitColumns(q: string): TableColumn<InterfaceHit, Key>[] {
  return [
    { label: "Status", sort: "status", cell: (h) => <IfStatus admin={h.admin_status} oper={h.oper_status} showLabel={false} /> },
    { label: "Device", sort: "device", from: "md", cell: (h) => <DeviceLink hit={h} /> },
    {
      label: "Port",
      sort: "port",
      cellClass: "whitespace-nowrap max-md:w-full",
      cell: (h) => (
        <>
          <Link to="/graph/$ifaceId" params={{ ifaceId: h.id }} search={{ range: "24h" }} className="mono font-bold text-primary hover:underline">
            <Marked text={h.ifname} needle={q} />
          </Link>
          <FoldedLine title={h.ifalias || undefined}>
            <DeviceLink hit={h} />
            {h.ifalias && (
              <>
                {" · "}
                <Marked text={h.ifalias} needle={q} />
              </>
            )}
          </FoldedLine>
        </>
      ),
    },
    {
      label: "Alias",
      sort: "alias",
      from: "md",
      cell: (h) => (
        <span className="block max-w-[20rem] truncate" title={h.ifalias}>
          <Marked text={h.ifalias} needle={q} />
        </span>
      ),
    },
    { label: "Speed", sort: "speed", right: true, from: "lg", cellClass: "num", cell: (h) => formatSpeed(h.speed_bps) },
    { label: "In", sort: "in", right: true, cellClass: "num", cell: (h) => formatRate(h.in_bps) },
    { label: "Out", sort: "out", right: true, cellClass: "num", cell: (h) => formatRate(h.out_bps) },
    {
      label: "24 h",
      from: "md",
      cellClass: "w-[220px] min-w-[180px]",
      cell: (h) => <LazyGraph iface={h.id} range="24h" variant="spark" height={44} />,
    },
  ];
}

export function InterfaceSearchScreen() {
  const search = route.useSearch();
  const navigate = useNavigate({ from: "/interfaces" });
  const q = (search.q ?? "").trim();
  const [text, setText] = useState(search.q ?? "");
  const debounced = useDebounced(text);
  const hits = useInterfaceSearch(q);
  const sort = useSort(hits.data?.items, KEYS, "device");
  const columns = useMemo(() => hitColumns(q), [q]);

  // A search from elsewhere (the top bar, the back button) replaces the typed text.
  const [shownQ, setShownQ] = useState(search.q);
  if (search.q !== shownQ) {
    setShownQ(search.q);
    setText(search.q ?? "");
  }
  useEffect(() => {
    const t = debounced.trim() || undefined;
    if (t !== search.q) void navigate({ search: (s: InterfacesSearch) => ({ ...s, q: t }), replace: true });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [debounced]);

  const data = hits.data;
  let body;
  if (q === "") {
    body = (
      <EmptyState
        icon={Network}
        title="Type a customer name"
        hint="Every port whose ifName or ifAlias matches is listed with its device, status, current rates and a 24 h sparkline."
      />
    );
  } else if (!data && hits.isPending) {
    body = (
      <div className="space-y-2 p-3" role="status" aria-label="loading">
        {Array.from({ length: 5 }, (_, i) => (
          <Skeleton key={i} className="h-9" />
        ))}
      </div>
    );
  } else if (data && data.items.length === 0) {
    body = <EmptyState icon={Network} title={`No ports match “${q}”`} hint="Search is case-insensitive and matches anywhere in ifName or ifAlias." />;
  } else if (data) {
    body = (
      <>
        <div data-testid="hit-count" className="border-b px-3 py-2 text-sm text-muted-foreground">
          {formatCount(data.total)} {data.total === 1 ? "port" : "ports"}
          {data.total > data.items.length ? ` (showing first ${data.items.length})` : ""}
        </div>
        <DataTable
          testId="interfaces-hits"
          sort={sort}
          columns={columns}
          rowKey={(h) => h.id}
          rowProps={() => ({ "data-testid": "hit-row" })}
          dense
        />
      </>
    );
  }

  return (
    <div>
      <PageHeader title="Interface search" subtitle="Matches port names (ifName) and descriptions (ifAlias), e.g. a customer name." />
      <SearchInput
        testId="interface-search"
        className="mb-3 max-w-xl"
        autoFocus
        value={text}
        onChange={setText}
        placeholder="Customer name, port, circuit id…"
        label="Search interfaces"
      />
      {hits.isError && <ErrorBox error={hits.error} onRetry={() => void hits.refetch()} className="mb-3" />}
      <Card className="overflow-hidden">{body}</Card>
    </div>
  );
}
