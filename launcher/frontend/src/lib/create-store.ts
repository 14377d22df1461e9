// A small store for page-wide state: one immutable state object, replaced on every update, and
// a hook through which views read the part they need.
import { useSyncExternalStore } from "react";

export type SetState<S> = (update: Partial<S> | ((state: S) => Partial<S>)) => void;

export interface Store<S> {
  /** The whole state; re-renders on every update. */
  (): S;
  /** The selected part; re-renders only when it changes (Object.is). The selector must return a
   * value held in the state, not a new object per call. */
  <T>(selector: (state: S) => T): T;
  getState(): S;
  setState: SetState<S>;
  subscribe(listener: () => void): () => void;
}

/** `init` receives the update function and returns the initial state with its operations. */
export function createStore<S extends object>(init: (set: SetState<S>) => S): Store<S> {
  const listeners = new Set<() => void>();
  let state: S;

  const setState: SetState<S> = (update) => {
    const patch = typeof update === "function" ? update(state) : update;
    state = { ...state, ...patch };
    for (const listener of [...listeners]) listener();
  };

  const subscribe = (listener: () => void) => {
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
    };
  };

  state = init(setState);

  function useStore<T>(selector?: (state: S) => T): S | T {
    const snapshot = () => (selector === undefined ? state : selector(state));
    return useSyncExternalStore(subscribe, snapshot, snapshot);
  }

  return Object.assign(useStore as Store<S>, { getState: () => state, setState, subscribe });
}
