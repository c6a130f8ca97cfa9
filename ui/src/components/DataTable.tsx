import { ArrowDown, ArrowUp, ArrowUpDown } from "lucide-react";
import { Fragment, type HTMLAttributes, type ReactNode } from "react";
import type { SortDir, SortState } from "../lib/sort";
import { cn } from "../lib/utils";

// A column of a DataTable. It sorts by `sort`, one of the table's sort keys;
// without it the heading is plain text (none when the label is empty).
export interface TableColumn<T, K extends string> {
  label: string;
  sort?: K;
  right?: boolean;
  // Classes of the column's cells beside padding and alignment, per row when a function.
  cellClass?: string | ((row: T) => string | false | undefined);
  headClass?: string;
  cell: (row: T) => ReactNode;
}

export type RowProps = HTMLAttributes<HTMLTableRowElement> & { [data: `data-${string}`]: string | undefined };

function SortHeader<K extends string>({
  k,
  label,
  active,
  dir,
  onSort,
  align,
}: {
  k: K;
  label: string;
  active: K;
  dir: SortDir;
  onSort: (k: K) => void;
  align: "left" | "right";
}) {
  const on = k === active;
  const Icon = on ? (dir === "asc" ? ArrowUp : ArrowDown) : ArrowUpDown;
  return (
    <th
      aria-sort={on ? (dir === "asc" ? "ascending" : "descending") : "none"}
      className={cn("px-2 py-2 font-medium", align === "right" ? "text-right" : "text-left")}
    >
      <button
        type="button"
        onClick={() => onSort(k)}
        className={cn(
          "inline-flex cursor-pointer items-center gap-1 text-xs uppercase tracking-wide text-muted-foreground hover:text-foreground",
          align === "right" && "flex-row-reverse",
          on && "text-foreground",
        )}
      >
        {label}
        <Icon className={cn("size-3", !on && "opacity-40")} aria-hidden />
      </button>
    </th>
  );
}

// DataTable is the sortable table of every list screen: a heading that sorts
// by the column clicked (again to reverse), one row per item in the order of
// `sort` (the screen's useSort, so the order outlives the table), and `after`
// for a row's optional second row (an opened graph). `rowProps` gives a row's
// attributes; its className replaces the default hover highlight.
export function DataTable<T, K extends string>({
  testId,
  sort,
  columns,
  rowKey,
  rowProps,
  after,
  dense = false,
}: {
  testId: string;
  sort: SortState<T, K>;
  columns: readonly TableColumn<T, NoInfer<K>>[];
  rowKey: (row: T) => string;
  rowProps?: (row: T) => RowProps;
  after?: (row: T) => ReactNode;
  dense?: boolean;
}) {
  const { sorted, sortKey, dir, toggle } = sort;
  const pad = dense ? "py-1" : "py-1.5";
  return (
    <div className="overflow-x-auto">
      <table data-testid={testId} className="w-full text-sm">
        <thead className="border-b bg-muted/40">
          <tr>
            {columns.map((c, n) =>
              c.sort !== undefined ? (
                <SortHeader key={n} k={c.sort} label={c.label} active={sortKey} dir={dir} onSort={toggle} align={c.right ? "right" : "left"} />
              ) : (
                <th
                  key={n}
                  className={cn(c.label && "px-2 py-2 text-left text-xs font-medium tracking-wide text-muted-foreground uppercase", c.headClass)}
                >
                  {c.label}
                </th>
              ),
            )}
          </tr>
        </thead>
        <tbody>
          {sorted.map((row) => {
            const { className, ...props } = rowProps?.(row) ?? {};
            return (
              <Fragment key={rowKey(row)}>
                <tr className={cn("border-b last:border-0", className ?? "hover:bg-accent/40")} {...props}>
                  {columns.map((c, n) => (
                    <td key={n} className={cn("px-2", pad, c.right && "text-right", typeof c.cellClass === "function" ? c.cellClass(row) : c.cellClass)}>
                      {c.cell(row)}
                    </td>
                  ))}
                </tr>
                {after?.(row)}
              </Fragment>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
