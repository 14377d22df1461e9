import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { MotionGlobalConfig } from "framer-motion";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LauncherUpdateBanner } from "../features/launcher-update/launcher-update-banner";
import { checkForUpdate, relaunch, type DownloadEvent, type Update } from "../lib/backend";
import { useLauncherUpdater } from "./use-launcher-updater";

vi.mock("../lib/backend", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../lib/backend")>()),
  checkForUpdate: vi.fn(),
  relaunch: vi.fn(),
}));

/** An update whose download the test drives: `emit` sends events, `finish`/`fail` settle it. */
function controlledUpdate(version = "0.2.11") {
  let onEvent: (event: DownloadEvent) => void = () => undefined;
  let settle: { resolve: () => void; reject: (e: unknown) => void } | undefined;
  const downloadAndInstall = vi.fn(
    (handler: (event: DownloadEvent) => void) =>
      new Promise<void>((resolve, reject) => {
        onEvent = handler;
        settle = { resolve, reject };
      }),
  );
  const update: Update = { available: true, version, downloadAndInstall };
  return {
    update,
    downloadAndInstall,
    emit: (event: DownloadEvent) => act(() => onEvent(event)),
    finish: () => act(async () => settle?.resolve()),
    fail: (text: string) => act(async () => settle?.reject(new Error(text))),
  };
}

const banner = () => document.querySelector("[data-launcher-update]");
const bannerText = () => banner()?.textContent ?? "";

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

// Exits finish at once, so a dismissed banner leaves the document.
MotionGlobalConfig.skipAnimations = true;

beforeEach(() => {
  vi.useFakeTimers();
  vi.mocked(checkForUpdate).mockReset();
  vi.mocked(relaunch).mockReset().mockResolvedValue(undefined);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("LauncherUpdateBanner", () => {
  it("shows the version for 2 s, then the download, the relaunch line, and relaunches", async () => {
    const u = controlledUpdate();
    vi.mocked(checkForUpdate).mockResolvedValue(u.update);
    render(<LauncherUpdateBanner />);
    await advance(0);
    expect(bannerText()).toBe("Actualizando launcher a 0.2.11 · arranca solo en 2 s…");

    await advance(1_999);
    expect(u.downloadAndInstall).not.toHaveBeenCalled();
    await advance(1);
    expect(u.downloadAndInstall).toHaveBeenCalledTimes(1);

    u.emit({ event: "Started", data: { contentLength: 1_000_000 } });
    expect(bannerText()).toBe("Descargando launcher 0.2.11 · 0%");
    u.emit({ event: "Progress", data: { chunkLength: 250_000 } });
    expect(bannerText()).toBe("Descargando launcher 0.2.11 · 25%");
    u.emit({ event: "Progress", data: { chunkLength: 4_999 } });
    expect(bannerText()).toBe("Descargando launcher 0.2.11 · 25%");
    u.emit({ event: "Finished" });
    expect(bannerText()).toBe("Reiniciando con launcher 0.2.11…");
    expect(relaunch).not.toHaveBeenCalled();
    await u.finish();
    expect(relaunch).toHaveBeenCalledTimes(1);
  });

  it("stays at 0 % without a content length and still installs", async () => {
    const u = controlledUpdate();
    vi.mocked(checkForUpdate).mockResolvedValue(u.update);
    render(<LauncherUpdateBanner />);
    await advance(2_000);
    u.emit({ event: "Started", data: {} });
    u.emit({ event: "Progress", data: { chunkLength: 900_000 } });
    expect(bannerText()).toBe("Descargando launcher 0.2.11 · 0%");
    u.emit({ event: "Finished" });
    await u.finish();
    expect(relaunch).toHaveBeenCalledTimes(1);
  });

  it("shows nothing when no newer launcher is published", async () => {
    vi.mocked(checkForUpdate).mockResolvedValue(null);
    render(<LauncherUpdateBanner />);
    await advance(10_000);
    expect(banner()).toBeNull();
    expect(checkForUpdate).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["the check", "error sending request for url (https://vendor.invalid/latest.json): timeout"],
    ["the download", "the update signature does not match the downloaded package"],
    ["the relaunch", "restart refused"],
  ])("puts a rejection of %s after the error text until dismissed", async (stage, text) => {
    const u = controlledUpdate();
    if (stage === "the check") vi.mocked(checkForUpdate).mockRejectedValue(new Error(text));
    else vi.mocked(checkForUpdate).mockResolvedValue(u.update);
    if (stage === "the relaunch") vi.mocked(relaunch).mockRejectedValue(new Error(text));
    render(<LauncherUpdateBanner />);
    await advance(2_000);
    if (stage === "the download") await u.fail(text);
    if (stage === "the relaunch") await u.finish();
    expect(bannerText()).toBe(`No pude actualizar el launcher: ${text}`);

    fireEvent.click(screen.getByRole("button", { name: "Cerrar" }));
    await advance(1_000);
    expect(banner()).toBeNull();
    expect(checkForUpdate).toHaveBeenCalledTimes(1);
  });

  it("installs nothing when it is unmounted while the version shows", async () => {
    const u = controlledUpdate();
    vi.mocked(checkForUpdate).mockResolvedValue(u.update);
    const { unmount } = render(<LauncherUpdateBanner />);
    await advance(1_000);
    unmount();
    await advance(5_000);
    expect(u.downloadAndInstall).not.toHaveBeenCalled();
    expect(relaunch).not.toHaveBeenCalled();
  });

  it("ignores the download's events and end once unmounted", async () => {
    const u = controlledUpdate();
    vi.mocked(checkForUpdate).mockResolvedValue(u.update);
    const { unmount } = render(<LauncherUpdateBanner />);
    await advance(2_000);
    unmount();
    u.emit({ event: "Finished" });
    await u.finish();
    expect(relaunch).not.toHaveBeenCalled();
  });
});

describe("manualCheck", () => {
  it("installs at once and relaunches even after its view unmounted", async () => {
    const u = controlledUpdate("0.3.0");
    vi.mocked(checkForUpdate).mockResolvedValue(u.update);
    const { result, unmount } = renderHook(() => useLauncherUpdater(false));
    expect(result.current.state).toEqual({ kind: "idle" });
    expect(checkForUpdate).not.toHaveBeenCalled();

    await act(() => result.current.manualCheck());
    expect(result.current.state).toEqual({ kind: "available", version: "0.3.0" });
    expect(u.downloadAndInstall).toHaveBeenCalledTimes(1);
    unmount();
    u.emit({ event: "Finished" });
    await u.finish();
    expect(relaunch).toHaveBeenCalledTimes(1);
  });

  it("reports no update and a failed check", async () => {
    const { result } = renderHook(() => useLauncherUpdater(false));
    vi.mocked(checkForUpdate).mockResolvedValue(null);
    await act(() => result.current.manualCheck());
    expect(result.current.state).toEqual({ kind: "up-to-date" });
    vi.mocked(checkForUpdate).mockRejectedValue(new Error("Could not fetch a valid release JSON from the remote"));
    await act(() => result.current.manualCheck());
    expect(result.current.state).toEqual({
      kind: "error",
      message: "Could not fetch a valid release JSON from the remote",
    });
  });
});
