import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { useSort, type SortValue } from "../lib/sort";
import { DataTable, type TableColumn } from "./DataTable";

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

function Table({ rows = PORTS }: { rows?: Port[] }) {
  const sort = useSort(rows, KEYS, "name");
  return (
    <DataTable
      testId="ports"
      sort={sort}
      columns={COLUMNS}
      rowKey={(p) => p.name}
      rowProps={(p) => ({ "data-name": p.name, className: p.speed === null ? "opacity-55" : undefined })}
      after={(p) => p.name === "ge-0/0/1" && <tr data-testid="opened" />}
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
