import { ArrowDown, ArrowUp, ArrowUpDown } from "lucide-react";
import { Fragment, useCallback, useEffect, useLayoutEffect, useRef, useState, type HTMLAttributes, type ReactNode } from "react";
import type { SortDir, SortState } from "../lib/sort";
import { cn } from "../lib/utils";

// Screens narrower than a breakpoint leave out the columns that name it, so
// that what an operator reads first fits a phone without a sideways scroll.
export type Breakpoint = "sm" | "md" | "lg" | "xl";

const FROM: Record<Breakpoint, string> = {
  sm: "hidden sm:table-cell",
  md: "hidden md:table-cell",
  lg: "hidden lg:table-cell",
  xl: "hidden xl:table-cell",
};

// A column of a DataTable. It sorts by `sort`, one of the table's sort keys;
// without it the heading is plain text (none when the label is empty). With
// `from` it is shown only on screens at least that wide.
export interface TableColumn<T, K extends string> {
  label: string;
  sort?: K;
  right?: boolean;
  from?: Breakpoint;
  // Classes of the column's cells beside padding and alignment, per row when a function.
  cellClass?: string | ((row: T) => string | false | undefined);
  // Classes of the column's heading.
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
  className,
}: {
  k: K;
  label: string;
  active: K;
  dir: SortDir;
  onSort: (k: K) => void;
  align: "left" | "right";
  className?: string;
}) {
  const on = k === active;
  const Icon = on ? (dir === "asc" ? ArrowUp : ArrowDown) : ArrowUpDown;
  return (
    <th
      aria-sort={on ? (dir === "asc" ? "ascending" : "descending") : "none"}
      className={cn("px-2 py-2 font-medium", align === "right" ? "text-right" : "text-left", className)}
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

// Tables of more rows than this draw only those near the view: a list of a
// whole fleet then costs what is on screen, not what the fleet holds.
export const WINDOW_MIN = 200;
// Rows are drawn in blocks of this many, so that a scroll redraws the table
// only when it reaches a new block.
const WINDOW_STEP = 20;
// Cells of a windowed table are at least this high (a badge is taller than
// a line of text), and a row with its border the first guess at a row's
// height before one is measured.
const WINDOW_CELL = "[&>td]:h-[30px]";
const ROW_GUESS = 31;

// rowWindow gives the rows [start, end) of a table of `count` rows `rowH`
// high to draw when its body begins `bodyTop` px below the top of a view
// `viewH` high: those in view and `viewH` more above and below.
export function rowWindow(count: number, rowH: number, bodyTop: number, viewH: number): [number, number] {
  const h = rowH > 0 ? rowH : 1;
  const from = Math.max(0, -bodyTop - viewH);
  const to = -bodyTop + 2 * viewH;
  const start = Math.min(count, Math.floor(from / h / WINDOW_STEP) * WINDOW_STEP);
  const end = Math.min(count, Math.max(start, Math.ceil(to / h / WINDOW_STEP) * WINDOW_STEP));
  return [start, end];
}

// useRowWindow follows the page's scrolling and size and gives the rows to
// draw. The row height is measured from the first rows drawn, and again when
// the page changes size (phones fold some cells onto a second line); rows of
// a windowed table are meant to be equally high, and one that is not only
// shifts the rows below it by its difference.
function useRowWindow(count: number, on: boolean, estimate: number) {
  const body = useRef<HTMLTableSectionElement>(null);
  const [rowH, setRowH] = useState<{ h: number; measured: boolean }>({ h: estimate, measured: false });
  const [range, setRange] = useState<[number, number]>(() => rowWindow(count, estimate, 0, window.innerHeight));
  // Rows that come (the first answer) start from the top of the table at
  // once, rather than drawing nothing until the table has been placed.
  const [rangeFor, setRangeFor] = useState(count);
  if (rangeFor !== count) {
    setRangeFor(count);
    setRange(rowWindow(count, rowH.h, 0, window.innerHeight));
  }
  const sync = useCallback(
    (remeasure: boolean) => {
      const el = body.current;
      if (!on || !el) return;
      let h = rowH.h;
      // The mean height from the first row drawn to the last, borders
      // included, so that the spacers of ten thousand rows add up to what
      // those rows take.
      const rows = remeasure ? el.querySelectorAll<HTMLTableRowElement>("tr[aria-rowindex]") : [];
      if (rows.length > 0) {
        const mean = (rows[rows.length - 1].getBoundingClientRect().bottom - rows[0].getBoundingClientRect().top) / rows.length;
        if (mean > 0) h = mean;
        if (h !== rowH.h || !rowH.measured) setRowH({ h, measured: true });
      }
      const next = rowWindow(count, h, el.getBoundingClientRect().top, window.innerHeight);
      setRange((r) => (r[0] === next[0] && r[1] === next[1] ? r : next));
    },
    [count, on, rowH],
  );
  // Again once the rows of a new range are drawn, until they have been measured.
  useLayoutEffect(() => sync(!rowH.measured), [sync, rowH.measured, range]);
  useEffect(() => {
    if (!on) return;
    const onScroll = () => sync(false);
    const onResize = () => sync(true);
    window.addEventListener("scroll", onScroll, { passive: true });
    window.addEventListener("resize", onResize);
    return () => {
      window.removeEventListener("scroll", onScroll);
      window.removeEventListener("resize", onResize);
    };
  }, [on, sync]);
  return { body, rowH: rowH.h, range: on ? range : ([0, count] as [number, number]) };
}

// DataTable is the sortable table of every list screen: a heading that sorts
// by the column clicked (again to reverse), one row per item in the order of
// `sort` (the screen's useSort, so the order outlives the table), and `after`
// for a row's optional second row (an opened graph). `rowProps` gives a row's
// attributes; its className replaces the default hover highlight. A
// `windowed` table of more than WINDOW_MIN rows draws only the rows near the
// view, keeping the height of the others; it takes no `after`, and its
// cells do not wrap.
export function DataTable<T, K extends string>({
  testId,
  sort,
  columns,
  rowKey,
  rowProps,
  after,
  dense = false,
  windowed = false,
}: {
  testId: string;
  sort: SortState<T, K>;
  columns: readonly TableColumn<T, NoInfer<K>>[];
  rowKey: (row: T) => string;
  rowProps?: (row: T) => RowProps;
  after?: (row: T) => ReactNode;
  dense?: boolean;
  windowed?: boolean;
}) {
  const { sorted, sortKey, dir, toggle } = sort;
  const pad = dense ? "py-1" : "py-1.5";
  const on = windowed && sorted.length > WINDOW_MIN;
  const { body, rowH, range } = useRowWindow(sorted.length, on, ROW_GUESS);
  const [start, end] = range;
  const spacer = (rows: number) =>
    rows > 0 && (
      <tr aria-hidden="true">
        <td colSpan={columns.length} className="p-0" style={{ height: rows * rowH }} />
      </tr>
    );
  return (
    <div className="overflow-x-auto">
      <table data-testid={testId} aria-rowcount={on ? sorted.length + 1 : undefined} className="w-full text-sm">
        <thead className="border-b bg-muted/40">
          <tr>
            {columns.map((c, n) =>
              c.sort !== undefined ? (
                <SortHeader
                  key={n}
                  k={c.sort}
                  label={c.label}
                  active={sortKey}
                  dir={dir}
                  onSort={toggle}
                  align={c.right ? "right" : "left"}
                  className={cn(c.headClass, c.from && FROM[c.from])}
                />
              ) : (
                <th
                  key={n}
                  className={cn(
                    c.label && "px-2 py-2 text-left text-xs font-medium tracking-wide text-muted-foreground uppercase",
                    c.headClass,
                    c.from && FROM[c.from],
                  )}
                >
                  {c.label}
                </th>
              ),
            )}
          </tr>
        </thead>
        <tbody ref={body}>
          {on && spacer(start)}
          {sorted.slice(start, end).map((row, n) => {
            const { className, ...props } = rowProps?.(row) ?? {};
            return (
              <Fragment key={rowKey(row)}>
                <tr
                  aria-rowindex={on ? start + n + 2 : undefined}
                  className={cn("border-b", !on && "last:border-0", className ?? "hover:bg-accent/40", on && ["whitespace-nowrap", WINDOW_CELL])}
                  {...props}
                >
                  {columns.map((c, k) => (
                    <td
                      key={k}
                      className={cn(
                        "px-2",
                        pad,
                        c.right && "text-right whitespace-nowrap",
                        typeof c.cellClass === "function" ? c.cellClass(row) : c.cellClass,
                        c.from && FROM[c.from],
                      )}
                    >
                      {c.cell(row)}
                    </td>
                  ))}
                </tr>
                {!on && after?.(row)}
              </Fragment>
            );
          })}
          {on && spacer(sorted.length - end)}
        </tbody>
      </table>
    </div>
  );
}
