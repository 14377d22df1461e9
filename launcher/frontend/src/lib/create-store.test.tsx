import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { createStore } from "./create-store";

interface Counter {
  count: number;
  label: string;
  increment(): void;
}

const makeCounter = () =>
  createStore<Counter>((set) => ({
    count: 0,
    label: "a",
    increment: () => set((s) => ({ count: s.count + 1 })),
  }));

describe("createStore", () => {
  it("merges each update into a new state object and tells every subscriber", () => {
    const store = makeCounter();
    const listener = vi.fn();
    store.subscribe(listener);
    const before = store.getState();
    store.getState().increment();
    store.setState({ label: "b" });
    store.setState({ label: "b" });
    expect(before).toMatchObject({ count: 0, label: "a" });
    expect(store.getState()).toMatchObject({ count: 1, label: "b" });
    expect(store.getState()).not.toBe(before);
    expect(store.getState().increment).toBe(before.increment);
    expect(listener).toHaveBeenCalledTimes(3);
  });

  it("stops telling a subscriber once it unsubscribed", () => {
    const store = makeCounter();
    const listener = vi.fn();
    const unsubscribe = store.subscribe(listener);
    unsubscribe();
    store.setState({ count: 5 });
    expect(listener).not.toHaveBeenCalled();
  });

  it("re-renders a selecting view only when its part changes, a whole-state view on every update", () => {
    const store = makeCounter();
    let selectingRenders = 0;
    let wholeRenders = 0;
    const selecting = renderHook(() => {
      selectingRenders++;
      return store((s) => s.count);
    });
    const whole = renderHook(() => {
      wholeRenders++;
      return store();
    });
    const [selectingStart, wholeStart] = [selectingRenders, wholeRenders];

    act(() => store.setState({ label: "other" }));
    expect(selectingRenders).toBe(selectingStart);
    expect(wholeRenders).toBe(wholeStart + 1);

    act(() => store.getState().increment());
    expect(selecting.result.current).toBe(1);
    expect(whole.result.current.count).toBe(1);
    expect(selectingRenders).toBe(selectingStart + 1);
  });
});
