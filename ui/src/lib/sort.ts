import { useMemo, useState } from "react";

export type SortDir = "asc" | "desc";
export type SortValue = number | string | null | undefined;

const collator = new Intl.Collator("en", { numeric: true, sensitivity: "base" });

// compareValues orders two present values: numbers as numbers, everything
// else as English text with numeric collation (ge-0/0/2 before ge-0/0/10).
export function compareValues(a: number | string, b: number | string): number {
  if (typeof a === "number" && typeof b === "number") return a - b;
  return collator.compare(String(a), String(b));
}

// sortRows sorts a copy, stably; absent values go last in both directions.
export function sortRows<T>(rows: readonly T[], key: (row: T) => SortValue, dir: SortDir): T[] {
  const sign = dir === "asc" ? 1 : -1;
  return rows
    .map((row, i) => ({ row, i, v: key(row) }))
    .sort((x, y) => {
      const xa = x.v === null || x.v === undefined;
      const ya = y.v === null || y.v === undefined;
      if (xa || ya) return xa === ya ? x.i - y.i : xa ? 1 : -1;
      return sign * compareValues(x.v as number | string, y.v as number | string) || x.i - y.i;
    })
    .map((e) => e.row);
}

export interface SortState<T, K extends string> {
  sorted: T[];
  sortKey: K;
  dir: SortDir;
  // toggle sorts by k, or reverses the order when k is the key already.
  toggle: (k: K) => void;
}

export function useSort<T, K extends string>(
  rows: readonly T[] | undefined,
  keys: Record<K, (row: T) => SortValue>,
  defaultKey: NoInfer<K>,
  defaultDir: SortDir = "asc",
): SortState<T, K> {
  const [sortKey, setKey] = useState<K>(defaultKey);
  const [dir, setDir] = useState<SortDir>(defaultDir);
  const sorted = useMemo(() => sortRows(rows ?? [], keys[sortKey], dir), [rows, keys, sortKey, dir]);
  const toggle = (k: K) => {
    if (k === sortKey) setDir(dir === "asc" ? "desc" : "asc");
    else {
      setKey(k);
      setDir("asc");
    }
  };
  return { sorted, sortKey, dir, toggle };
}
