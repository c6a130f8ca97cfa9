import { describe, expect, it } from "vitest";
import { ApiError, asApiError, toApiError, unwrap } from "./error";
import { shouldRetry } from "./hooks";

describe("toApiError", () => {
  it.each<[unknown, number, string, number, string, string | undefined]>([
    [{ title: "Not Found", status: 404, detail: "no device x" }, 404, "Not Found", 404, "Not Found", "no device x"],
    [{ title: "Unprocessable Entity" }, 422, "", 422, "Unprocessable Entity", undefined],
    [{ title: 5, status: "x", detail: 7 }, 500, "", 500, "Error", undefined],
    ["<html><body>Bad gateway</body></html>", 502, "Bad Gateway", 502, "HTTP 502 Bad Gateway", undefined],
    ["  upstream down \n", 503, "", 503, "HTTP 503", "upstream down"],
    ["   ", 500, "Internal Server Error", 500, "HTTP 500 Internal Server Error", undefined],
    [undefined, 0, "", 0, "Request failed", undefined],
    [["title"], 400, "", 400, "HTTP 400", undefined],
  ])("%j (HTTP %i) gives %i %s", (body, status, statusText, wantStatus, wantTitle, wantDetail) => {
    const e = toApiError(body, { status, statusText });
    expect(e).toBeInstanceOf(ApiError);
    expect(e.name).toBe("ApiError");
    expect([e.status, e.title, e.detail]).toEqual([wantStatus, wantTitle, wantDetail]);
    expect(e.message).toBe(wantDetail ? `${wantTitle}: ${wantDetail}` : wantTitle);
  });

  it("cuts a long text body to 300 characters", () => {
    expect(toApiError("x".repeat(1000), { status: 500 }).detail).toHaveLength(300);
  });
});

describe("unwrap", () => {
  it("returns data and throws on errors or missing data", () => {
    expect(unwrap({ data: { a: 1 }, response: { status: 200 } })).toEqual({ a: 1 });
    expect(() => unwrap({ error: { title: "Gone", status: 410 }, response: { status: 410 } })).toThrow("Gone");
    expect(() => unwrap({ response: { status: 204 } })).toThrow(ApiError);
  });

  it("turns a network failure into a status-0 error for the error box", () => {
    const e = asApiError(new TypeError("Failed to fetch"));
    expect([e.status, e.title, e.detail]).toEqual([0, "Request failed", "Failed to fetch"]);
  });
});

describe("retries", () => {
  it("retries once, and never a 4xx", () => {
    expect(shouldRetry(0, new ApiError(502, "HTTP 502"))).toBe(true);
    expect(shouldRetry(1, new ApiError(502, "HTTP 502"))).toBe(false);
    expect(shouldRetry(0, new TypeError("Failed to fetch"))).toBe(true);
    expect(shouldRetry(0, new ApiError(404, "Not Found"))).toBe(false);
    expect(shouldRetry(0, new ApiError(429, "Too Many Requests"))).toBe(false);
  });
});
