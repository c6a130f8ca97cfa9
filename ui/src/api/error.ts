export class ApiError extends Error {
  readonly status: number;
  readonly title: string;
  readonly detail?: string;

  constructor(status: number, title: string, detail?: string) {
    super(detail ? `${title}: ${detail}` : title);
    this.name = "ApiError";
    this.status = status;
    this.title = title;
    this.detail = detail;
  }
}

interface ResponseLike {
  status: number;
  statusText?: string;
}

// toApiError turns a failed answer into an ApiError: problem details as they
// stand, anything else as its HTTP status with a short text body as detail.
export function toApiError(body: unknown, response: ResponseLike): ApiError {
  if (body !== null && typeof body === "object" && !Array.isArray(body) && "title" in body) {
    const p = body as { status?: unknown; title?: unknown; detail?: unknown };
    return new ApiError(
      typeof p.status === "number" ? p.status : response.status,
      typeof p.title === "string" ? p.title : "Error",
      typeof p.detail === "string" ? p.detail : undefined,
    );
  }
  const status = response.status;
  const title = status === 0 ? "Request failed" : `HTTP ${status}${response.statusText ? ` ${response.statusText}` : ""}`;
  let detail: string | undefined;
  if (typeof body === "string") {
    const t = body.trim();
    if (t !== "" && !t.startsWith("<")) detail = t.slice(0, 300);
  }
  return new ApiError(status, title, detail);
}

// asApiError is how the error box sees any failure, a network error included.
export function asApiError(err: unknown): ApiError {
  if (err instanceof ApiError) return err;
  const message = err instanceof Error ? err.message : String(err);
  return new ApiError(0, "Request failed", message || undefined);
}

export function unwrap<T>(result: { data?: T; error?: unknown; response: ResponseLike }): T {
  if (result.error !== undefined || result.data === undefined || result.response.status >= 400) {
    throw toApiError(result.error, result.response);
  }
  return result.data;
}
