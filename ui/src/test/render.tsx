import { createMemoryHistory } from "@tanstack/react-router";
import { render } from "@testing-library/react";
import { App } from "../App";
import { newQueryClient } from "../api/hooks";
import { newRouter } from "../router";

// renderAt shows the whole page at the address given, answered by the
// stand-in server. A failed request is not tried again, so that its error
// shows at once, unless realRetry keeps the page's own retry policy.
export function renderAt(path: string, { realRetry = false } = {}) {
  const client = newQueryClient();
  if (!realRetry) client.setDefaultOptions({ queries: { ...client.getDefaultOptions().queries, retry: false } });
  const router = newRouter(createMemoryHistory({ initialEntries: [path] }));
  const view = render(<App router={router} client={client} />);
  return { ...view, router, client };
}
