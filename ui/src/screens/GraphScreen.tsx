import { Link, getRouteApi, useNavigate } from "@tanstack/react-router";
import { useGraph } from "../api/hooks";
import { ErrorBox, HoverHint, PageHeader } from "../components/common";
import { Badge, Button, Card } from "../components/ui";
import { RANGE_PRESETS, presetOf, stepText } from "../graph/plot";
import { TrafficGraph } from "../graph/TrafficGraph";
import { formatSpeed, formatUtc } from "../lib/format";
import type { GraphSearch, RangeName } from "../lib/search";

const route = getRouteApi("/graph/$ifaceId");

const toUnix = (t: string) => Date.parse(t) / 1000;

export function GraphScreen() {
  const { ifaceId } = route.useParams();
  const search = route.useSearch();
  const navigate = useNavigate({ from: "/graph/$ifaceId" });
  const zoom = search.from !== undefined && search.to !== undefined ? { from: search.from, to: search.to } : undefined;
  const range: RangeName = search.range ?? "24h";
  const q = useGraph({ iface: ifaceId, range, zoom, max: !!search.max, p95: !!search.p95 });
  const answer = q.data?.answer;
  const set = (patch: Partial<GraphSearch>) => void navigate({ search: (s: GraphSearch) => ({ ...s, ...patch }) });
  const tiers = answer?.tiers ?? [];
  const partial = answer?.partial ?? [];

  return (
    <div>
      <PageHeader
        title={
          <span className="inline-flex items-baseline gap-2">
            <span className="mono">{answer?.iface.ifname ?? "…"}</span>
            {answer?.iface.ifalias && <span className="text-base font-normal text-muted-foreground">{answer.iface.ifalias}</span>}
          </span>
        }
        subtitle={
          answer && (
            <>
              <Link to="/devices/$slug" params={{ slug: answer.iface.device.slug }} search={{}} className="text-primary hover:underline">
                {answer.iface.device.name}
              </Link>{" "}
              · link speed {formatSpeed(answer.iface.speed_bps)}
            </>
          )
        }
        actions={
          <>
            <div role="group" aria-label="Time range" className="inline-flex gap-1">
              {RANGE_PRESETS.map((p) => {
                const on = !zoom && p.name === range;
                return (
                  <Button
                    key={p.name}
                    size="sm"
                    data-testid={`range-${p.name}`}
                    variant={on ? "pressed" : "outline"}
                    aria-pressed={on}
                    onClick={() => set({ range: p.name, from: undefined, to: undefined })}
                  >
                    {p.label}
                  </Button>
                );
              })}
            </div>
            <Button size="sm" data-testid="toggle-p95" variant={search.p95 ? "pressed" : "outline"} aria-pressed={!!search.p95} onClick={() => set({ p95: search.p95 ? undefined : true })}>
              p95
            </Button>
            <Button size="sm" data-testid="toggle-max" variant={search.max ? "pressed" : "outline"} aria-pressed={!!search.max} onClick={() => set({ max: search.max ? undefined : true })}>
              max
            </Button>
          </>
        }
      />
      {q.isError && <ErrorBox error={q.error} onRetry={() => void q.refetch()} className="mb-3" />}
      <Card className="p-4">
        <div data-testid="graph-meta" className="mb-3 flex flex-wrap items-center gap-2 text-sm text-muted-foreground">
          {zoom ? (
            <>
              <Badge variant="default">zoomed</Badge>
              <span className="num">
                {formatUtc(Math.min(zoom.from, zoom.to))} → {formatUtc(Math.max(zoom.from, zoom.to))}
              </span>
              <Button size="sm" variant="ghost" onClick={() => set({ from: undefined, to: undefined })}>
                Reset zoom
              </Button>
            </>
          ) : (
            <span>Last {presetOf(range).label} · drag on the graph to zoom</span>
          )}
          {answer && (
            <>
              <Badge variant="outline">tier: {answer.tier === "1h" ? "1 h rollup" : "raw"}</Badge>
              <Badge variant="outline">step {stepText(answer.step_seconds)}</Badge>
              {tiers.length > 1 && (
                <HoverHint
                  content={
                    <span className="whitespace-pre-line">
                      {tiers
                        .map((t) => `${t.tier}: ${formatUtc(toUnix(t.from))} → ${formatUtc(toUnix(t.to))}, step ${stepText(t.step_seconds)}`)
                        .join("\n")}
                    </span>
                  }
                >
                  <span tabIndex={0}>
                    <Badge variant="outline">{tiers.length} tiers</Badge>
                  </span>
                </HoverHint>
              )}
              {answer.stitched_at && (
                <Badge variant="outline" title="Raw data from the hot store is joined with hourly rollups at this time">
                  stitched at {formatUtc(toUnix(answer.stitched_at))}
                </Badge>
              )}
              {partial.length > 0 && (
                <Badge variant="warn">
                  partial: {partial.length} {partial.length === 1 ? "span" : "spans"} without data
                </Badge>
              )}
            </>
          )}
        </div>
        <TrafficGraph
          answer={answer}
          window={q.data?.window}
          loading={q.isPending}
          variant="full"
          height={400}
          showP95={!!search.p95}
          showMax={!!search.max}
          rangeLabel={zoom ? "zoom" : range}
          onRange={(a, b) => set({ from: Math.floor(Math.min(a, b)), to: Math.ceil(Math.max(a, b)) })}
        />
        {partial.length > 0 && (
          <ul data-testid="partial-list" className="mt-3 space-y-1 text-xs text-muted-foreground">
            {partial.map((p) => (
              <li key={`${p.from}-${p.to}`} className="flex items-center gap-2">
                <Badge variant="warn">no data</Badge>
                <span className="num">
                  {formatUtc(toUnix(p.from))} → {formatUtc(toUnix(p.to))}
                </span>
              </li>
            ))}
          </ul>
        )}
      </Card>
    </div>
  );
}
