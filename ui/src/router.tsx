import { createRootRoute, createRoute, createRouter, type RouteComponent, type RouterHistory } from "@tanstack/react-router";
import { AppShell } from "./components/AppShell";
import { DevicesScreen } from "./screens/DevicesScreen";
import { DeviceScreen } from "./screens/DeviceScreen";
import { GraphScreen } from "./screens/GraphScreen";
import { InterfaceSearchScreen } from "./screens/InterfaceSearchScreen";
import { PollerScreen } from "./screens/PollerScreen";
import { parseDeviceSearch, parseDevicesSearch, parseGraphSearch, parseInterfacesSearch } from "./lib/search";

const rootRoute = createRootRoute({ component: AppShell });

// A screen under the shell.
function screen<TPath extends string, TSearch = unknown>(
  path: TPath,
  component: RouteComponent,
  validateSearch?: (raw: Record<string, unknown>) => TSearch,
) {
  return createRoute({ getParentRoute: () => rootRoute, path, validateSearch, component });
}

const devicesRoute = screen("/", DevicesScreen, parseDevicesSearch);
const deviceRoute = screen("/devices/$slug", DeviceScreen, parseDeviceSearch);
const graphRoute = screen("/graph/$ifaceId", GraphScreen, parseGraphSearch);
const interfacesRoute = screen("/interfaces", InterfaceSearchScreen, parseInterfacesSearch);
const pollerRoute = screen("/poller", PollerScreen);

const routeTree = rootRoute.addChildren([devicesRoute, deviceRoute, graphRoute, interfacesRoute, pollerRoute]);

// newRouter: the page's address bar by default, or the history given (tests).
export function newRouter(history?: RouterHistory) {
  return createRouter({ routeTree, defaultPreload: "intent", history });
}

declare module "@tanstack/react-router" {
  interface Register {
    router: ReturnType<typeof newRouter>;
  }
}
