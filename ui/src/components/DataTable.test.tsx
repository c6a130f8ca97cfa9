import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useSort, type SortValue } from "../lib/sort";
import { DataTable, WINDOW_MIN, rowWindow, type TableColumn } from "./DataTable";

interface Port {
  name: string;
  speed: number | null;
}

type Key = "name" | "speed";
const KEYS: Record<Key, (p: Port) => SortValue> = { name: (p) => p.name, speed: (p) => p.speed };
const COLUMNS: TableColumn<Port, Key>[] = [
  { label: "Port", sort: "name", cell: (p) => p.name },
  { label: "Speed", sort: "speed", right: true, cell: (p) => String(p.speed ?? "—") },
  { label: "Note", cell: () => "" },
];
const PORTS: Port[] = [
  { name: "ge-0/0/10", speed: 10 },
  { name: "ge-0/0/2", speed: null },
  { name: "ge-0/0/1", speed: 1 },
];

function Table({ rows = PORTS, windowed = false }: { rows?: Port[]; windowed?: boolean }) {
  const sort = useSort(rows, KEYS, "name");
  return (
    <DataTable
      testId="ports"
      sort={sort}
      columns={COLUMNS}
      rowKey={(p) => p.name}
      rowProps={(p) => ({ "data-name": p.name, className: p.speed === null ? "opacity-55" : undefined })}
      after={(p) => p.name === "ge-0/0/1" && <tr data-testid="opened" />}
      windowed={windowed}
    />
  );
}

const order = () => screen.getAllByRole("row").slice(1).map((r) => r.dataset.name ?? r.dataset.testid);
const heading = (name: string) => screen.getByRole("columnheader", { name: new RegExp(name) });

describe("DataTable", () => {
  it("sorts by the heading clicked, reverses on a second click and keeps absent values last", () => {
    render(<Table />);
    expect(order()).toEqual(["ge-0/0/1", "opened", "ge-0/0/2", "ge-0/0/10"]);
    expect(heading("Port").getAttribute("aria-sort")).toBe("ascending");

    fireEvent.click(within(heading("Speed")).getByRole("button"));
    expect(order()).toEqual(["ge-0/0/1", "opened", "ge-0/0/10", "ge-0/0/2"]);
    expect(heading("Speed").getAttribute("aria-sort")).toBe("ascending");
    expect(heading("Port").getAttribute("aria-sort")).toBe("none");

    fireEvent.click(within(heading("Speed")).getByRole("button"));
    expect(order()).toEqual(["ge-0/0/10", "ge-0/0/1", "opened", "ge-0/0/2"]);
    expect(heading("Speed").getAttribute("aria-sort")).toBe("descending");
  });

  it("keeps its order when the rows are replaced, and gives unsortable columns no control", () => {
    const { rerender } = render(<Table />);
    fireEvent.click(within(heading("Port")).getByRole("button"));
    rerender(<Table rows={[...PORTS, { name: "ge-0/0/3", speed: 3 }]} />);
    expect(order()).toEqual(["ge-0/0/10", "ge-0/0/3", "ge-0/0/2", "ge-0/0/1", "opened"]);
    expect(within(heading("Note")).queryByRole("button")).toBeNull();
  });

  it("aligns right columns and lets a row's class replace the hover highlight", () => {
    render(<Table />);
    const [plain, dimmed] = [screen.getByText("ge-0/0/1").closest("tr")!, screen.getByText("ge-0/0/2").closest("tr")!];
    expect(plain.className).toContain("hover:bg-accent/40");
    expect(dimmed.className).toContain("opacity-55");
    expect(dimmed.className).not.toContain("hover:");
    expect(within(plain).getByText("1").className).toContain("text-right");
  });
});

describe("windowed rows", () => {
  it.each<[string, number, number, number, [number, number]]>([
    ["at the top: the view and one more view below, in blocks", 10000, 30, 0, [0, 60]],
    ["the table begins lower down the page", 10000, 30, 700, [0, 40]],
    ["scrolled into the table: one view above and below", 10000, 30, -30000, [960, 1060]],
    ["at the end", 10000, 30, -(10000 * 30 - 900), [9940, 10000]],
    ["the table below the view and its margin", 10000, 30, 3000, [0, 0]],
    ["fewer rows than the window", 50, 30, 0, [0, 50]],
    ["no height measured yet", 100, 0, 0, [0, 100]],
  ])("%s", (_what, count, rowH, bodyTop, want) => {
    expect(rowWindow(count, rowH, bodyTop, 900)).toEqual(want);
  });

  // jsdom lays nothing out: the table's body says where it stands, and its
  // rows take the table's first guess at a row's height (31 px).
  let bodyTop = 0;
  afterEach(() => {
    vi.restoreAllMocks();
    bodyTop = 0;
  });
  const scrollTo = (y: number) => {
    bodyTop = -y;
    act(() => void window.dispatchEvent(new Event("scroll")));
  };
  const drawn = () => screen.getAllByRole("row").filter((r) => r.dataset.name);

  it("draws the rows near the view of a long table, follows the scrolling and sorts every row", () => {
    vi.spyOn(HTMLTableSectionElement.prototype, "getBoundingClientRect").mockImplementation(() => new DOMRect(0, bodyTop, 800, 31000));
    const ports = Array.from({ length: 1000 }, (_, i) => ({ name: `port-${i}`, speed: i }));
    render(<Table rows={ports} windowed />);
    expect(screen.getByTestId("ports").getAttribute("aria-rowcount")).toBe("1001");
    expect(drawn().map((r) => r.dataset.name)).toEqual(ports.slice(0, 60).map((p) => p.name));
    expect(drawn()[0].getAttribute("aria-rowindex")).toBe("2");
    // A windowed table draws no second rows.
    expect(screen.queryByTestId("opened")).toBeNull();

    scrollTo(10000);
    expect(drawn().map((r) => r.dataset.name)).toEqual(ports.slice(280, 380).map((p) => p.name));
    expect(drawn()[0].getAttribute("aria-rowindex")).toBe("282");
    const [above, below] = screen.getAllByRole("row", { hidden: true }).filter((r) => r.getAttribute("aria-hidden"));
    expect((above.firstElementChild as HTMLElement).style.height).toBe(`${280 * 31}px`);
    expect((below.firstElementChild as HTMLElement).style.height).toBe(`${620 * 31}px`);

    // The order covers every row, not only those drawn.
    fireEvent.click(within(heading("Port")).getByRole("button"));
    scrollTo(0);
    expect(drawn()[0].dataset.name).toBe("port-999");
    scrollTo(1000 * 31 - 768);
    expect(drawn().at(-1)?.dataset.name).toBe("port-0");
    expect(drawn().at(-1)?.getAttribute("aria-rowindex")).toBe("1001");
  });

  it("draws every row of a table up to the limit", () => {
    const ports = Array.from({ length: WINDOW_MIN }, (_, i) => ({ name: `ge-0/0/${i}`, speed: i }));
    render(<Table rows={ports} windowed />);
    expect(drawn()).toHaveLength(WINDOW_MIN);
    expect(screen.getByTestId("ports").hasAttribute("aria-rowcount")).toBe(false);
    expect(screen.getByTestId("opened")).toBeTruthy();
  });
});
