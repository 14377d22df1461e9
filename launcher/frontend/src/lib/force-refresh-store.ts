// A request, made elsewhere, that the Home view start a forced update run when it is shown.
import { createStore } from "./create-store";

interface ForceRefreshState {
  forceRefreshRequested: boolean;
  requestForceRefresh(): void;
  clearForceRefresh(): void;
}

export const forceRefreshStore = createStore<ForceRefreshState>((set) => ({
  forceRefreshRequested: false,
  requestForceRefresh: () => set({ forceRefreshRequested: true }),
  clearForceRefresh: () => set({ forceRefreshRequested: false }),
}));
