import { Link, getRouteApi, useNavigate } from "@tanstack/react-router";
import { Network } from "lucide-react";
import { useEffect, useState } from "react";
import { useInterfaceSearch } from "../api/hooks";
import type { InterfaceHit } from "../api/types";
import { EmptyState, ErrorBox, IfStatus, PageHeader, SearchInput, SortableHead, type Column } from "../components/common";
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

const COLUMNS: Column<Key>[] = [
  { key: "status", label: "Status" },
  { key: "device", label: "Device" },
  { key: "port", label: "Port" },
  { key: "alias", label: "Alias" },
  { key: "speed", label: "Speed", right: true },
  { key: "in", label: "In", right: true },
  { key: "out", label: "Out", right: true },
];

function Marked({ text, needle }: { text: string; needle: string }) {
  if (!text) return <span className="text-muted-foreground">—</span>;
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

export function InterfaceSearchScreen() {
  const search = route.useSearch();
  const navigate = useNavigate({ from: "/interfaces" });
  const q = (search.q ?? "").trim();
  const [text, setText] = useState(search.q ?? "");
  const debounced = useDebounced(text);
  const hits = useInterfaceSearch(q);
  const { sorted, sortKey, dir, toggle } = useSort(hits.data?.items, KEYS, "device");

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
        <div className="overflow-x-auto">
          <table data-testid="interfaces-hits" className="w-full text-sm">
            <SortableHead columns={COLUMNS} sort={{ sortKey, dir, toggle }} trail="24 h" />
            <tbody>
              {sorted.map((h) => (
                <tr key={h.id} data-testid="hit-row" className="border-b last:border-0 hover:bg-accent/40">
                  <td className="px-2 py-1">
                    <IfStatus admin={h.admin_status} oper={h.oper_status} showLabel={false} />
                  </td>
                  <td className="px-2 py-1">
                    <Link to="/devices/$slug" params={{ slug: h.device.slug }} search={{}} className="text-primary hover:underline">
                      {h.device.name}
                    </Link>
                  </td>
                  <td className="px-2 py-1 whitespace-nowrap">
                    <Link to="/graph/$ifaceId" params={{ ifaceId: h.id }} search={{ range: "24h" }} className="mono font-bold text-primary hover:underline">
                      <Marked text={h.ifname} needle={q} />
                    </Link>
                  </td>
                  <td className="px-2 py-1">
                    <span className="block max-w-[20rem] truncate" title={h.ifalias}>
                      <Marked text={h.ifalias} needle={q} />
                    </span>
                  </td>
                  <td className="num px-2 py-1 text-right">{formatSpeed(h.speed_bps)}</td>
                  <td className="num px-2 py-1 text-right">{formatRate(h.in_bps)}</td>
                  <td className="num px-2 py-1 text-right">{formatRate(h.out_bps)}</td>
                  <td className="w-[220px] min-w-[180px] px-2 py-1">
                    <LazyGraph iface={h.id} range="24h" variant="spark" height={44} />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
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
