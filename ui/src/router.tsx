import { createRootRoute, createRoute, createRouter, type RouterHistory } from "@tanstack/react-router";
import { AppShell } from "./components/AppShell";
import { DevicesScreen } from "./screens/DevicesScreen";
import { DeviceScreen } from "./screens/DeviceScreen";
import { GraphScreen } from "./screens/GraphScreen";
import { InterfaceSearchScreen } from "./screens/InterfaceSearchScreen";
import { PollerScreen } from "./screens/PollerScreen";
import { parseDeviceSearch, parseDevicesSearch, parseGraphSearch, parseInterfacesSearch } from "./lib/search";

const rootRoute = createRootRoute({ component: AppShell });

const devicesRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/",
  validateSearch: parseDevicesSearch,
  component: DevicesScreen,
});

const deviceRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/devices/$slug",
  validateSearch: parseDeviceSearch,
  component: DeviceScreen,
});

const graphRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/graph/$ifaceId",
  validateSearch: parseGraphSearch,
  component: GraphScreen,
});

const interfacesRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/interfaces",
  validateSearch: parseInterfacesSearch,
  component: InterfaceSearchScreen,
});

const pollerRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/poller",
  component: PollerScreen,
});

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
