import createClient from "openapi-fetch";
import type { paths } from "./schema";
import { unwrap } from "./error";

// One client for the page's own origin; the paths and their parameters are
// typed by the server's OpenAPI document, generated at build time.
export const api = createClient<paths>({ baseUrl: "" });

export { unwrap };
