import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { environmentPresets } from "./environment-presets";
import {
  createEnvironmentStore,
  environmentStorageKey,
  environmentStore,
  presetFor,
  setEnvironment,
  useEnvironment,
} from "./environment-store";

// A storage that records writes and can be told to refuse reads or writes.
function memoryStorage(initial: Record<string, string>, refuse: { read?: boolean; write?: boolean } = {}) {
  const values = new Map(Object.entries(initial));
  const writes: Array<[string, string]> = [];
  const storage = {
    getItem: (key: string) => {
      if (refuse.read) throw new DOMException("denied", "SecurityError");
      return values.get(key) ?? null;
    },
    setItem: (key: string, value: string) => {
      if (refuse.write) throw new DOMException("full", "QuotaExceededError");
      writes.push([key, value]);
      values.set(key, value);
    },
  } as Storage;
  return { storage, values, writes };
}

describe("environment store", () => {
  it("takes exactly prod or test from storage, prod for anything else, and writes nothing back", () => {
    const cases: Array<[string | undefined, "prod" | "test"]> = [
      [undefined, "prod"],
      ["prod", "prod"],
      ["test", "test"],
      ["TEST", "prod"],
      [" test", "prod"],
      ["", "prod"],
      ["staging", "prod"],
      ['"test"', "prod"],
    ];
    for (const [stored, expected] of cases) {
      const { storage, values, writes } = memoryStorage(
        stored === undefined ? {} : { [environmentStorageKey]: stored },
      );
      expect(createEnvironmentStore(() => storage).current(), String(stored)).toBe(expected);
      expect(writes).toEqual([]);
      expect(values.get(environmentStorageKey)).toBe(stored);
    }
  });

  it("writes and announces a change, and does neither for the current value", () => {
    const { storage, writes } = memoryStorage({ [environmentStorageKey]: "staging" });
    const store = createEnvironmentStore(() => storage);
    const listener = vi.fn();
    store.subscribe(listener);

    store.set("prod");
    expect(writes).toEqual([]);
    expect(listener).not.toHaveBeenCalled();

    store.set("test");
    store.set("test");
    expect(store.current()).toBe("test");
    expect(writes).toEqual([[environmentStorageKey, "test"]]);
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it("starts in prod without storage and still switches for the running page", () => {
    const unavailable = [
      () => memoryStorage({ [environmentStorageKey]: "test" }, { read: true, write: true }).storage,
      (): Storage => {
        throw new DOMException("no storage here", "SecurityError");
      },
    ];
    for (const storage of unavailable) {
      const store = createEnvironmentStore(storage);
      const listener = vi.fn();
      store.subscribe(listener);
      expect(store.current()).toBe("prod");
      store.set("test");
      expect(store.current()).toBe("test");
      expect(listener).toHaveBeenCalledTimes(1);
    }
  });

  it("re-renders views on a change and gives the preset of the current environment", () => {
    const start = environmentStore.current();
    const view = renderHook(() => useEnvironment());
    const other = start === "prod" ? "test" : "prod";
    act(() => setEnvironment(other));
    expect(view.result.current).toBe(other);
    expect(presetFor()).toBe(environmentPresets[other]);
    expect(presetFor(start)).toBe(environmentPresets[start]);
    expect(window.localStorage.getItem(environmentStorageKey)).toBe(other);
    act(() => setEnvironment(start));
  });
});

describe("environment presets", () => {
  it("share the server address and master host and differ in port and key", () => {
    const { prod, test } = environmentPresets;
    expect(Object.keys(prod)).toEqual(["server_ip", "server_port", "server_master_key", "master"]);
    expect([prod.server_port, prod.server_master_key]).toEqual([25565, "brannoc-embervale"]);
    expect([test.server_port, test.server_master_key]).toEqual([25567, "hhqshqm-bfhyyqmol-mopu"]);
    expect(test.server_ip).toBe(prod.server_ip);
    expect(test.master).toBe(prod.master);
    expect(prod.server_ip).toMatch(/^(\d{1,3}\.){3}\d{1,3}$/);
    expect(prod.master).toMatch(/^https:\/\/[^/]+$/);
  });
});
