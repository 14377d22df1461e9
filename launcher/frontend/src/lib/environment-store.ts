// The server environment, kept in the web view's local storage so it survives restarts; a store
// of createStore whose changes are also written to storage.
import type { ClientPrefs } from "../types/client-prefs";
import { createStore } from "./create-store";
import { environmentPresets, type Environment } from "./environment-presets";

export const environmentStorageKey = "brannoc-embervale:environment";

export interface EnvironmentStore {
  current(): Environment;
  /** A change is written to storage (a failed write is ignored) and announced; the current
   * value again changes nothing. */
  set(environment: Environment): void;
  subscribe(listener: () => void): () => void;
  /** Hook: the current environment; re-renders on a change. */
  use(): Environment;
}

/** Exactly "prod" or "test"; anything else, or a storage that throws, gives "prod". */
function readStored(storage: () => Storage): Environment {
  try {
    return storage().getItem(environmentStorageKey) === "test" ? "test" : "prod";
  } catch {
    return "prod";
  }
}

/** Reads the stored value once; what was read is never written back. */
export function createEnvironmentStore(storage: () => Storage): EnvironmentStore {
  const store = createStore<{ environment: Environment }>(() => ({ environment: readStored(storage) }));
  const current = () => store.getState().environment;
  return {
    current,
    set(next) {
      if (next === current()) return;
      try {
        storage().setItem(environmentStorageKey, next);
      } catch {
        // The new value still holds for this page.
      }
      store.setState({ environment: next });
    },
    subscribe: store.subscribe,
    use: () => store((state) => state.environment),
  };
}

export const environmentStore = createEnvironmentStore(() => window.localStorage);

export function useEnvironment(): Environment {
  return environmentStore.use();
}

export function setEnvironment(environment: Environment): void {
  environmentStore.set(environment);
}

export function presetFor(environment: Environment = environmentStore.current()): Readonly<ClientPrefs> {
  return environmentPresets[environment];
}
