import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MotionGlobalConfig } from "framer-motion";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { checkForUpdate, invoke, type DownloadEvent, type Update } from "../../lib/backend";
import { environmentPresets } from "../../lib/environment-presets";
import { environmentStorageKey, environmentStore, setEnvironment } from "../../lib/environment-store";
import { SettingsView } from "./settings-view";

vi.mock("../../lib/backend", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../lib/backend")>()),
  invoke: vi.fn(),
  checkForUpdate: vi.fn(),
  relaunch: vi.fn(),
}));

MotionGlobalConfig.skipAnimations = true;

const game = {
  install_path: "/games/Skyrim Special Edition",
  exe_version: "1.6.1170",
  data_dir: "/games/Skyrim Special Edition/Data",
  plugins_dir: "/games/Skyrim Special Edition/Data/Platform/Plugins",
  skse_loader: "/games/Skyrim Special Edition/skse64_loader.exe",
  skse_present: true,
};
const inFolder = { server_ip: "198.51.100.7", server_port: 25565, server_master_key: "old-key", master: "https://m" };

type Script = Record<string, (args: Record<string, unknown>) => unknown>;
let calls: Array<{ cmd: string; args: unknown }> = [];

function script(answers: Script) {
  calls = [];
  vi.mocked(invoke).mockImplementation((async (cmd: string, args?: unknown) => {
    calls.push({ cmd, args });
    const answer = answers[cmd];
    if (answer === undefined) throw new Error(`${cmd} is not scripted`);
    return answer((args ?? {}) as Record<string, unknown>);
  }) as typeof invoke);
}

const fail = (text: string) => () => {
  throw new Error(text);
};

async function settle() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

async function renderView() {
  render(<SettingsView />);
  await settle();
}

const status = () => document.querySelector("[data-save-status]")?.textContent;
const presetLine = () => document.querySelector("[data-preset-line]")?.textContent;
const option = (name: string) => screen.getByRole("button", { name: new RegExp(name) });

beforeEach(() => {
  setEnvironment("prod");
  vi.mocked(invoke).mockReset();
  vi.mocked(checkForUpdate).mockReset();
});

afterEach(cleanup);

describe("SettingsView rows", () => {
  it.each([
    ["SKSE installed", { ...game }, game.install_path, "Detectado vía Steam registry", game.skse_loader, "OK"],
    [
      "SKSE missing",
      { ...game, skse_present: false },
      game.install_path,
      "Detectado vía Steam registry",
      game.skse_loader,
      "No instalado — usá el setup wizard",
    ],
    [
      "no game",
      undefined,
      "No detectado",
      "Click en cambiar para localizar manualmente",
      "skse64_loader.exe",
      "No instalado — usá el setup wizard",
    ],
  ])("%s", async (_name, detected, gameValue, gameHint, skseValue, skseHint) => {
    script({
      detect_skyrim: detected === undefined ? fail("Skyrim not found") : () => detected,
      read_client_settings: () => inFolder,
    });
    await renderView();
    for (const text of [gameValue, gameHint, skseValue, skseHint])
      expect(screen.getAllByText(text).length).toBeGreaterThan(0);
    fireEvent.click(screen.getByRole("button", { name: "Avanzado" }));
    const dash = screen.queryAllByText("—").length;
    expect(dash).toBe(detected === undefined ? 4 : 0);
  });
});

describe("EnvironmentSwitch", () => {
  it("writes the chosen preset into the game folder and keeps showing what was read", async () => {
    script({
      detect_skyrim: () => game,
      read_client_settings: () => inFolder,
      write_client_settings: () => null,
    });
    await renderView();
    expect(presetLine()).toBe("203.0.113.10:25565 · key brannoc-embervale");
    fireEvent.click(option("Pruebas"));
    expect(status()).toBe("Guardando…");
    await settle();
    expect(status()).toBe("Settings actualizadas");
    expect(presetLine()).toBe(`${environmentPresets.test.server_ip}:25567 · key hhqshqm-bfhyyqmol-mopu`);
    expect(option("Pruebas").getAttribute("aria-pressed")).toBe("true");
    expect(localStorage.getItem(environmentStorageKey)).toBe("test");
    expect(calls.map((c) => c.cmd)).toEqual(["detect_skyrim", "read_client_settings", "write_client_settings"]);
    expect(calls[2]!.args).toEqual({ installPath: game.install_path, prefs: environmentPresets.test });

    fireEvent.click(screen.getByRole("button", { name: "Avanzado" }));
    expect(screen.getByText("old-key")).toBeTruthy();
    expect(screen.getByText("25565")).toBeTruthy();
    expect(calls).toHaveLength(3);
  });

  it("does nothing for the environment already chosen", async () => {
    script({ detect_skyrim: () => game, read_client_settings: () => inFolder });
    await renderView();
    fireEvent.click(option("Producción"));
    await settle();
    expect(status()).toBe("");
    expect(calls.map((c) => c.cmd)).toEqual(["detect_skyrim", "read_client_settings"]);
  });

  it("reports saved without a call while no game folder is known", async () => {
    script({ detect_skyrim: fail("Skyrim not found") });
    await renderView();
    fireEvent.click(option("Pruebas"));
    expect(status()).toBe("Settings actualizadas");
    await settle();
    expect(calls.map((c) => c.cmd)).toEqual(["detect_skyrim"]);
    expect(environmentStore.current()).toBe("test");
  });

  it("shows a failed write and keeps the choice", async () => {
    script({
      detect_skyrim: () => game,
      read_client_settings: fail("settings file unreadable"),
      write_client_settings: fail("Permission denied (os error 13)"),
    });
    await renderView();
    fireEvent.click(option("Pruebas"));
    await settle();
    expect(status()).toBe("Permission denied (os error 13)");
    expect(environmentStore.current()).toBe("test");
  });
});

describe("LauncherUpdateSection", () => {
  it("labels the button and the status by the update's stage", async () => {
    script({ detect_skyrim: fail("Skyrim not found") });
    let onEvent: (e: DownloadEvent) => void = () => undefined;
    let finishDownload: (e?: unknown) => void = () => undefined;
    let answerCheck: (u: Update | null) => void = () => undefined;
    vi.mocked(checkForUpdate).mockImplementation(
      () =>
        new Promise((resolve) => {
          answerCheck = resolve;
        }),
    );
    await renderView();
    const button = () => screen.getByRole("button", { name: /Verific|Descargando/ });
    expect(button().textContent).toBe("Verificar actualización");

    fireEvent.click(button());
    expect(button().textContent).toBe("Verificando…");
    expect((button() as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answerCheck(null));
    expect(button().textContent).toBe("Verificar actualización");
    expect((button() as HTMLButtonElement).disabled).toBe(false);
    expect(document.querySelector("[data-update-status]")?.textContent).toBe("Al día");

    fireEvent.click(button());
    await act(async () =>
      answerCheck({
        available: true,
        version: "0.2.11",
        downloadAndInstall: (handler: (e: DownloadEvent) => void) =>
          new Promise<void>((_resolve, reject) => {
            onEvent = handler;
            finishDownload = reject;
          }),
      }),
    );
    act(() => onEvent({ event: "Started", data: { contentLength: 200 } }));
    act(() => onEvent({ event: "Progress", data: { chunkLength: 81 } }));
    expect(button().textContent).toBe("Descargando 41%");
    expect((button() as HTMLButtonElement).disabled).toBe(true);
    await act(async () => finishDownload(new Error("update already in progress")));
    expect(document.querySelector("[data-update-status]")?.textContent).toBe("Error: update already in progress");
    expect((button() as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("LauncherUpdateSection while a manual install runs", () => {
  it("shows the install and takes no second check, also in a view entered again", async () => {
    script({ detect_skyrim: fail("Skyrim not found") });
    let onEvent: (e: DownloadEvent) => void = () => undefined;
    let finishDownload: (e?: unknown) => void = () => undefined;
    vi.mocked(checkForUpdate).mockResolvedValue({
      available: true,
      version: "0.2.11",
      downloadAndInstall: (handler: (e: DownloadEvent) => void) =>
        new Promise<void>((_resolve, reject) => {
          onEvent = handler;
          finishDownload = reject;
        }),
    });
    const { unmount } = render(<SettingsView />);
    await settle();
    const button = () => screen.getByRole("button", { name: /Verific|Descargando/ }) as HTMLButtonElement;
    const shown = () => document.querySelector("[data-update-status]")?.textContent;

    fireEvent.click(button());
    await settle();
    // Before the download's first event the install is already under way.
    expect(shown()).toBe("Versión 0.2.11 disponible");
    expect(button().disabled).toBe(true);
    fireEvent.click(button());
    await settle();
    expect(checkForUpdate).toHaveBeenCalledTimes(1);

    act(() => onEvent({ event: "Started", data: { contentLength: 200 } }));
    act(() => onEvent({ event: "Progress", data: { chunkLength: 50 } }));
    unmount();
    await renderView();
    expect(button().textContent).toBe("Descargando 25%");
    expect(button().disabled).toBe(true);
    act(() => onEvent({ event: "Progress", data: { chunkLength: 50 } }));
    expect(button().textContent).toBe("Descargando 50%");

    act(() => onEvent({ event: "Finished" }));
    expect(shown()).toBe("Reiniciando con 0.2.11…");
    expect(button().disabled).toBe(true);
    await act(async () => finishDownload(new Error("installing the update over /opt/launcher: Permission denied")));
    expect(shown()).toBe("Error: installing the update over /opt/launcher: Permission denied");
    expect(button().disabled).toBe(false);
    expect(checkForUpdate).toHaveBeenCalledTimes(1);
  });
});
