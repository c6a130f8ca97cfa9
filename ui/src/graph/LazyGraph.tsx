import { useEffect, useRef, useState } from "react";
import { useGraph } from "../api/hooks";
import { ErrorBox } from "../components/common";
import type { RangeName } from "../lib/search";
import { TrafficGraph, type GraphVariant } from "./TrafficGraph";

const LAZY_HEIGHT: Record<GraphVariant, number> = { spark: 44, compact: 130, full: 380 };

// useNearView turns true once the element comes within 400 px of the visible
// area and stays so; it is true at once while forced or when visibility
// cannot be observed.
export function useNearView(force: boolean) {
  const ref = useRef<HTMLDivElement>(null);
  const [seen, setSeen] = useState(typeof IntersectionObserver === "undefined");
  const near = seen || force;
  useEffect(() => {
    if (near || !ref.current) return;
    const io = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setSeen(true);
      },
      { rootMargin: "400px 0px 400px 0px" },
    );
    io.observe(ref.current);
    return () => io.disconnect();
  }, [near]);
  return { ref, near };
}

function MountedGraph({ iface, range, variant, height }: { iface: string; range: RangeName; variant: GraphVariant; height: number }) {
  const q = useGraph({ iface, range });
  if (q.isError && !q.data) return <ErrorBox error={q.error} className="text-xs" />;
  return (
    <TrafficGraph
      answer={q.data?.answer}
      window={q.data?.window}
      loading={q.isPending}
      variant={variant}
      height={height}
      rangeLabel={range}
    />
  );
}

export function LazyGraph({
  iface,
  range = "24h",
  variant = "compact",
  height,
  forceMount = false,
}: {
  iface: string;
  range?: RangeName;
  variant?: GraphVariant;
  height?: number;
  forceMount?: boolean;
}) {
  const h = height ?? LAZY_HEIGHT[variant];
  const { ref, near } = useNearView(forceMount);
  return (
    <div ref={ref} style={{ minHeight: h }} className="w-full">
      {near && <MountedGraph iface={iface} range={range} variant={variant} height={h} />}
    </div>
  );
}
