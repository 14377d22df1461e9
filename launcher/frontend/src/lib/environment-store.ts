// The server environment, kept in the web view's local storage so it survives restarts.
import { useSyncExternalStore } from "react";
import type { ClientPrefs } from "../types/client-prefs";
import { environmentPresets, type Environment } from "./environment-presets";

export const environmentStorageKey = "brannoc-embervale:environment";

export interface EnvironmentStore {
  current(): Environment;
  /** A change is written to storage (a failed write is ignored) and announced; the current
   * value again changes nothing. */
  set(environment: Environment): void;
  subscribe(listener: () => void): () => void;
}

/** Reads the stored value once: exactly "prod" or "test", anything else (or a storage that
 * throws) gives "prod". What was read is never written back. */
export function createEnvironmentStore(storage: () => Storage): EnvironmentStore {
  const listeners = new Set<() => void>();
  let environment: Environment = "prod";
  try {
    if (storage().getItem(environmentStorageKey) === "test") environment = "test";
  } catch {
    // Unreadable storage: the default holds.
  }

  return {
    current: () => environment,
    set(next) {
      if (next === environment) return;
      environment = next;
      try {
        storage().setItem(environmentStorageKey, next);
      } catch {
        // The new value still holds for this page.
      }
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

export const environmentStore = createEnvironmentStore(() => window.localStorage);

export function useEnvironment(): Environment {
  return useSyncExternalStore(environmentStore.subscribe, environmentStore.current, environmentStore.current);
}

export function setEnvironment(environment: Environment): void {
  environmentStore.set(environment);
}

export function presetFor(environment: Environment = environmentStore.current()): Readonly<ClientPrefs> {
  return environmentPresets[environment];
}
