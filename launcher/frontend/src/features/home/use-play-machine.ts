// The Home view's hold on its Play machine: one machine per mount, its progress listeners, and
// the automatic runs (on showing, after "Reintentar", and when a forced update is requested).
import { useEffect, useState, useSyncExternalStore } from "react";
import { forceRefreshStore } from "../../lib/force-refresh-store";
import { createPlayMachine, type PlayState } from "./play-machine";

export interface PlayActions {
  detect(): void;
  forceRefresh(): void;
  play(): void;
  retry(): void;
}

export function usePlayMachine(): { state: PlayState; installPath: string | null; actions: PlayActions } {
  const [machine] = useState(() => createPlayMachine());
  const state = useSyncExternalStore(machine.subscribe, machine.getState, machine.getState);
  const forceRequested = forceRefreshStore((s) => s.forceRefreshRequested);

  useEffect(() => machine.attach(), [machine]);

  // Reads the stores afresh rather than this render's values, so an effect that runs twice
  // (strict mode) starts one run only.
  useEffect(() => {
    const force = forceRefreshStore.getState();
    if (force.forceRefreshRequested) {
      // A request made while a run is under way is dropped: the machine refuses it then.
      force.clearForceRefresh();
      machine.forceRefresh();
    } else if (machine.getState().kind === "idle") {
      machine.run(false);
    }
  }, [machine, state.kind, forceRequested]);

  const [actions] = useState<PlayActions>(() => ({
    detect: () => machine.detect(),
    forceRefresh: () => machine.forceRefresh(),
    play: () => machine.play(),
    retry: () => machine.retry(),
  }));
  return { state, installPath: machine.installPath(), actions };
}
