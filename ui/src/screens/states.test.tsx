// The screens' states that the browser run does not reach cheaply: refused
// answers, empty lists, and the last answer kept while a newer one fails or
// is still out.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { deferred, problem, requests, serveApi } from "../test/api";
import { device, deviceList, graph, hit, hits, iface, meta, poller, pollerRow, summary } from "../test/fixtures";
import { renderAt } from "../test/render";
import { clock } from "../test/clock";

beforeEach(() => {
  serveApi({
    "GET /api/v1/meta": { body: meta },
    "GET /api/v1/devices/facets": { body: { sites: [], roles: [], kinds: [] } },
    "GET /api/v1/graph": { body: graph() },
  });
});

async function errorBox(): Promise<string> {
  return (await screen.findByTestId("error-box")).textContent ?? "";
}

describe("device list", () => {
  it("shows a refused list with its cause and no empty-list claim, and Retry asks again", async () => {
    serveApi({ "GET /api/v1/devices": problem(503, "Service Unavailable", "the inventory is not reachable") });
    renderAt("/");
    const text = await errorBox();
    expect(text).toContain("Service Unavailable");
    expect(text).toContain("HTTP 503");
    expect(text).toContain("the inventory is not reachable");
    expect(screen.queryByTestId("empty-state")).toBeNull();

    serveApi({ "GET /api/v1/devices": { body: deviceList([summary({ slug: "sw-1" }), summary({ slug: "sw-2" })]) } });
    fireEvent.click(within(screen.getByTestId("error-box")).getByRole("button", { name: "Retry" }));
    expect(await screen.findAllByTestId("device-row")).toHaveLength(2);
    expect(screen.queryByTestId("error-box")).toBeNull();
  });

  it.each([
    ["/", "No devices yet", ""],
    ["/?state=down&site=fra1", "No devices match these filters", "state=down"],
  ])("at %s an empty answer reads %j", async (path, title, query) => {
    serveApi({ "GET /api/v1/devices": { body: deviceList([]) } });
    renderAt(path);
    expect((await screen.findByTestId("empty-state")).textContent).toContain(title);
    expect(screen.queryByTestId("devices-table")).toBeNull();
    expect(requests().some((r) => r.startsWith("GET /api/v1/devices?") && r.includes(query))).toBe(true);
  });

  it("keeps the last list when a refresh fails, and says so", async () => {
    serveApi({ "GET /api/v1/devices": { body: deviceList([summary({ slug: "sw-1", reachability: "down" }), summary({ slug: "sw-2" })]) } });
    const { client } = renderAt("/");
    expect(await screen.findAllByTestId("device-row")).toHaveLength(2);

    serveApi({ "GET /api/v1/devices": problem(502, "Bad Gateway") });
    await act(() => client.refetchQueries({ queryKey: ["devices"] }));
    expect(await errorBox()).toContain("HTTP 502");
    expect(screen.getAllByTestId("device-row").map((r) => r.dataset.slug)).toEqual(["sw-1", "sw-2"]);
  });
});

describe("device", () => {
  it("keeps the device on screen when a refresh fails, and says so", async () => {
    serveApi({ "GET /api/v1/devices/sw-1": { body: device({ slug: "sw-1", interfaces: [iface({ ifname: "ge-0/0/1" })] }) } });
    const { client } = renderAt("/devices/sw-1");
    expect(await screen.findAllByTestId("if-row")).toHaveLength(1);

    serveApi({ "GET /api/v1/devices/sw-1": problem(503, "Service Unavailable") });
    await act(() => client.refetchQueries({ queryKey: ["device", "sw-1"] }));
    expect(await errorBox()).toContain("HTTP 503");
    expect(screen.getByTestId("device-header")).toBeTruthy();
    expect(screen.getAllByTestId("if-row")).toHaveLength(1);
  });

  it("tells no interfaces found from none matching the filter or all hidden", async () => {
    serveApi({ "GET /api/v1/devices/sw-1": { body: device({ slug: "sw-1" }) } });
    renderAt("/devices/sw-1");
    expect((await screen.findByTestId("empty-state")).textContent).toContain("Discovery has not found any monitored interfaces yet.");
    fireEvent.change(screen.getByRole("searchbox", { name: "Filter interfaces" }), { target: { value: "acme" } });
    expect(screen.getByTestId("empty-state").textContent).toContain("No interface matches the filter.");
  });

  it("lists excluded and retired interfaces only when asked", async () => {
    const interfaces = [iface({ ifname: "ge-0/0/1", excluded: true }), iface({ ifname: "ge-0/0/2", retired_at: "2026-02-20T00:00:00Z" })];
    serveApi({ "GET /api/v1/devices/sw-1": { body: device({ slug: "sw-1", interfaces }) } });
    renderAt("/devices/sw-1");
    expect(await screen.findByTestId("empty-state")).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox", { name: /show excluded\/retired \(2\)/ }));
    expect(screen.getAllByTestId("if-row").map((r) => r.dataset.ifname)).toEqual(["ge-0/0/1", "ge-0/0/2"]);
  });
});

describe("interface search", () => {
  it("asks nothing until there is a text", async () => {
    renderAt("/interfaces");
    expect((await screen.findByTestId("empty-state")).textContent).toContain("Type a customer name");
    expect(requests().filter((r) => r.startsWith("GET /api/v1/interfaces"))).toEqual([]);
  });

  it.each<[string, Parameters<typeof serveApi>[0][string], string]>([
    ["no hits", { body: hits([]) }, "No ports match “acme”"],
    ["a refused text", problem(422, "Unprocessable Entity", "q: longer than 256 characters"), "q: longer than 256 characters"],
  ])("shows %s", async (_what, answer, text) => {
    serveApi({ "GET /api/v1/interfaces": answer });
    renderAt("/interfaces?q=acme");
    expect(await screen.findByText(text, { exact: false })).toBeTruthy();
    expect(screen.queryByTestId("interfaces-hits")).toBeNull();
  });

  it("keeps the last hits while a new search is out, with the new text in the box", async () => {
    const later = deferred();
    serveApi({
      "GET /api/v1/interfaces": (url) => (url.searchParams.get("q") === "acme" ? { body: hits([hit({ ifname: "ge-0/0/1", ifalias: "Acme uplink" })]) } : later.route()),
    });
    const { router } = renderAt("/interfaces?q=acme");
    expect(await screen.findAllByTestId("hit-row")).toHaveLength(1);

    await act(() => router.navigate({ to: "/interfaces", search: { q: "beta" } }));
    expect(screen.getByRole<HTMLInputElement>("searchbox", { name: "Search interfaces" }).value).toBe("beta");
    expect(screen.getAllByTestId("hit-row")).toHaveLength(1);

    await act(async () => later.send({ body: hits([hit({ ifname: "ge-0/0/7", ifalias: "Beta" }), hit({ ifname: "ge-0/0/8", ifalias: "Beta 2" })]) }));
    await waitFor(() => expect(screen.getAllByTestId("hit-row")).toHaveLength(2));
  });
});

describe("poller health", () => {
  it("shows a refused answer with its cause and no figures", async () => {
    serveApi({ "GET /api/v1/poller/health": problem(503, "Service Unavailable", "the poller is not running") });
    renderAt("/poller");
    expect(await errorBox()).toContain("the poller is not running");
    expect(screen.getByTestId("card-pdus").textContent).toContain("…");
    expect(screen.queryAllByTestId("poller-row")).toEqual([]);
  });

  it("keeps the last figures when a refresh fails, and says so", async () => {
    serveApi({ "GET /api/v1/poller/health": { body: poller([pollerRow({ slug: "sw-1", last_error: "snmp: request timed out" })]) } });
    const { client } = renderAt("/poller");
    expect(await screen.findAllByTestId("poller-row")).toHaveLength(1);

    serveApi({ "GET /api/v1/poller/health": problem(502, "Bad Gateway") });
    await act(() => client.refetchQueries({ queryKey: ["poller-health"] }));
    expect(await errorBox()).toContain("HTTP 502");
    expect(screen.getByTestId("poller-row").textContent).toContain("snmp: request timed out");
    expect(screen.getByTestId("card-pdus").textContent).toContain("120");
  });
});

describe("graph", () => {
  it.each<[string, Parameters<typeof serveApi>[0][string], string, string]>([
    ["a store that does not answer", problem(502, "Bad Gateway", "hot store: connection refused"), "idle", "hot store: connection refused"],
    ["a range without samples", { body: graph() }, "empty", "No samples were returned for this interface and range."],
    ["a range whose stores hold nothing yet", { body: graph({ partial: [{ from: "2026-03-01T00:00:00Z", to: "2026-03-01T12:00:00Z" }] }) }, "empty", "The stores hold no samples for this period yet."],
    ["unreliable counters", { body: graph({ unreliable: true, unreliable_reason: "32-bit counters on a 10 Gb/s link" }) }, "unreliable", "32-bit counters on a 10 Gb/s link"],
  ])("shows %s", async (_what, answer, state, text) => {
    serveApi({ "GET /api/v1/graph": answer });
    renderAt("/graph/if-ge-0%2F0%2F1?range=24h");
    expect(await screen.findByText(text, { exact: false })).toBeTruthy();
    expect(screen.getByTestId("traffic-graph").dataset.state).toBe(state);
  });
});

describe("retries", () => {
  it.each([
    [503, 2],
    [502, 2],
    [422, 1],
    [429, 1],
  ])("a %i answer is asked %i times, the second 1 s later, before its error shows", async (status, times) => {
    serveApi({ "GET /api/v1/poller/health": problem(status, "Refused") });
    const { client } = renderAt("/poller", { realRetry: true });
    const asked = () => requests().filter((r) => r.startsWith("GET /api/v1/poller/health")).length;
    await waitFor(() => expect(client.getQueryState(["poller-health"])?.fetchFailureCount).toBe(1));
    expect(asked()).toBe(1);
    expect(screen.queryByTestId("error-box") === null).toBe(times > 1);

    act(() => clock.advance(999));
    expect(asked()).toBe(1);
    act(() => clock.advance(1));
    expect(await errorBox()).toContain(`HTTP ${status}`);
    expect(asked()).toBe(times);
  });
});
