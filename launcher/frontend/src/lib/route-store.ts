// The current route: which of the three views the main area shows.
import { createStore } from "./create-store";

export type Route = "home" | "settings" | "diagnose";

interface RouteState {
  route: Route;
  setRoute(route: Route): void;
}

export const routeStore = createStore<RouteState>((set) => ({
  route: "home",
  setRoute: (route) => set({ route }),
}));
