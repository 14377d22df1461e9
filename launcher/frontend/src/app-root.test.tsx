import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoot } from "./app-root";
import { routeStore } from "./lib/route-store";

const views = () => [...document.querySelectorAll("[data-view]")].map((v) => v.getAttribute("data-view"));

describe("AppRoot routes", () => {
  beforeEach(() => {
    // The title bar asks the shell for the version; there is none here.
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    act(() => routeStore.getState().setRoute("home"));
  });

  afterEach(() => {
    cleanup();
    act(() => routeStore.getState().setRoute("home"));
  });

  it("keeps the current view mounted when its own item is pressed again", () => {
    render(<AppRoot />);
    const home = document.querySelector('[data-view="home"]');
    expect(home).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    expect(document.querySelector('[data-view="home"]')).toBe(home);
  });

  it("ends on the last of two quick switches, never showing two views", async () => {
    render(<AppRoot />);
    let most = 0;
    const observer = new MutationObserver(() => {
      most = Math.max(most, views().length);
    });
    observer.observe(document.body, { childList: true, subtree: true });
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    fireEvent.click(screen.getByRole("button", { name: "Diagnose" }));
    await waitFor(() => expect(views()).toEqual(["diagnose"]), { timeout: 2000 });
    observer.disconnect();
    expect(most).toBe(1);
    expect(screen.getByRole("button", { name: "Diagnose" }).getAttribute("aria-current")).toBe("page");
  });
});
