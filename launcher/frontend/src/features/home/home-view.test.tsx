import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { forceRefreshStore } from "../../lib/force-refresh-store";
import { routeStore } from "../../lib/route-store";
import { builtInNews, texts } from "../../lib/texts";
import { checkProgressEvent, updateProgressEvent } from "../../types/commands";
import { deferred, fakeBackend as fake, flush } from "../../test/fake-backend";
import { ForceActions, KillResultNote, type KillState } from "./force-actions";
import { HomeView } from "./home-view";
import { NewsPanel } from "./news-panel";
import { endsRun, type PlayState } from "./play-machine";
import { StatePanel } from "./state-panel";
import { topoLines } from "./topo-background";
import type { PlayActions } from "./use-play-machine";

// The animation frame loop takes the page's requestAnimationFrame when it loads: this one holds
// every frame while `frames.stopped`, as a page does when its window is throttled or starved.
const frames = vi.hoisted(() => {
  const state = { stopped: false, held: [] as FrameRequestCallback[] };
  const real = globalThis.requestAnimationFrame.bind(globalThis);
  globalThis.requestAnimationFrame = (callback) => {
    if (!state.stopped) return real(callback);
    state.held.push(callback);
    return 0;
  };
  return state;
});

vi.mock("../../lib/backend", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../../lib/backend")>();
  const { fakeBackend } = await import("../../test/fake-backend");
  return { ...actual, ...fakeBackend.module };
});

const actions: PlayActions = { detect: vi.fn(), forceRefresh: vi.fn(), play: vi.fn(), retry: vi.fn() };

beforeEach(() => {
  fake.reset();
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
  frames.stopped = false;
  for (const callback of frames.held.splice(0)) requestAnimationFrame(callback);
  cleanup();
  forceRefreshStore.getState().clearForceRefresh();
  routeStore.getState().setRoute("home");
});

const allStates: PlayState[] = [
  { kind: "idle" },
  { kind: "detecting" },
  { kind: "skyrim_missing", suggestion: texts.play.skyrimMissing },
  { kind: "prereqs_install", current: "SKSE64 2.2.6" },
  { kind: "update_check" },
  {
    kind: "update_apply",
    done: 1,
    total: 4,
    currentFile: "Data/a.esp",
    bytesDone: 1536,
    bytesTotal: 186 * 1024 * 1024,
  },
  { kind: "verifying" },
  { kind: "ready", installPath: "C:\\Skyrim" },
  { kind: "launching" },
  { kind: "launched" },
  { kind: "error", message: "No pude lanzar SKSE: x", recoverable: true },
];

describe("StatePanel", () => {
  const fill = () => document.querySelector<HTMLElement>("[data-progress-fill]");

  it("shows each state's texts and its bar", () => {
    const cases: Array<[PlayState, string[], "indeterminate" | string | "none"]> = [
      [{ kind: "idle" }, ["Iniciando\u2026"], "indeterminate"],
      [{ kind: "detecting" }, ["Verificando instalación de Skyrim\u2026"], "indeterminate"],
      [{ kind: "verifying" }, ["Verificando integridad del cliente Brannoc\u2026"], "indeterminate"],
      [{ kind: "update_check" }, ["Comparando cliente con manifest\u2026"], "indeterminate"],
      [
        { kind: "update_check", currentFile: "", filesDone: 0, filesTotal: 0 },
        ["Comparando cliente con manifest\u2026"],
        "indeterminate",
      ],
      [
        { kind: "update_check", currentFile: "", filesDone: 1, filesTotal: 4 },
        ["Verificando integridad", "\u2026", "1 / 4", "Comparando SHA256 con el manifest"],
        "25%",
      ],
      [
        { kind: "prereqs_install", current: "Visual C++ Redistributable" },
        ["Instalando", "Visual C++ Redistributable"],
        "indeterminate",
      ],
      [allStates[5]!, ["Aplicando actualización", "Data/a.esp", "1.5 KB / 186.0 MB", "1 / 4 archivos"], "25%"],
      [
        { kind: "update_apply", done: 0, total: 0, currentFile: "", bytesDone: 0, bytesTotal: 0 },
        ["\u2026", "0 B / 0 B", "0 / 0 archivos"],
        "0%",
      ],
      [{ kind: "ready", installPath: "C:\\Skyrim" }, ["PLAY", texts.home.readyHint], "none"],
      [{ kind: "launching" }, ["Iniciando Skyrim\u2026"], "none"],
      [{ kind: "launched" }, ["Skyrim corriendo", "Volvé acá si querés re-conectar."], "none"],
      [
        allStates[2]!,
        ["No encontramos Skyrim Special Edition", texts.play.skyrimMissing, "Reintentar detección"],
        "none",
      ],
      [allStates[10]!, ["Algo falló", "No pude lanzar SKSE: x", "Reintentar"], "none"],
    ];
    for (const [state, shown, bar] of cases) {
      const { unmount } = render(<StatePanel state={state} actions={actions} />);
      const label = JSON.stringify(state);
      for (const text of shown)
        expect(screen.getAllByText(text, { exact: true }).length, `${label}: ${text}`).toBeGreaterThan(0);
      const progress = document.querySelector('[role="progressbar"]');
      if (bar === "none") expect(progress, label).toBeNull();
      else if (bar === "indeterminate") expect(progress !== null && fill() === null, label).toBe(true);
      else expect(fill()?.style.width, label).toBe(bar);
      unmount();
    }
  });

  it("wires PLAY, Reintentar and Reintentar detección to the machine", () => {
    const cases: Array<[PlayState, string, keyof PlayActions]> = [
      [allStates[7]!, "PLAY", "play"],
      [allStates[10]!, "Reintentar", "retry"],
      [allStates[2]!, "Reintentar detección", "detect"],
    ];
    for (const [state, name, action] of cases) {
      const { unmount } = render(<StatePanel state={state} actions={actions} />);
      fireEvent.click(screen.getByRole("button", { name: new RegExp(name) }));
      expect(actions[action]).toHaveBeenCalledTimes(1);
      unmount();
    }
  });
});

describe("the force actions", () => {
  it("are offered exactly after a run has ended", () => {
    expect(allStates.filter((s) => endsRun(s.kind)).map((s) => s.kind)).toEqual([
      "skyrim_missing",
      "ready",
      "launched",
      "error",
    ]);
  });

  it("report what a kill closed, found nothing to close, or why it failed", () => {
    const cases: Array<[KillState, string]> = [
      [{ kind: "idle" }, ""],
      [{ kind: "working" }, ""],
      [{ kind: "done", killed: [], not_running: ["SkyrimSE.exe"] }, "Nada que cerrar"],
      [
        { kind: "done", killed: ["SkyrimSE.exe", "skse64_loader.exe"], not_running: [] },
        "Cerrado: SkyrimSE.exe, skse64_loader.exe",
      ],
      [{ kind: "error", message: "taskkill failed" }, "taskkill failed"],
    ];
    for (const [state, text] of cases) {
      const { container, unmount } = render(<KillResultNote state={state} />);
      expect(container.textContent, state.kind).toBe(text);
      unmount();
    }
  });

  it("kill only after Yes, showing Cerrando… while it runs", async () => {
    const kill = deferred();
    fake.on({ kill_skyrim: () => kill.promise });
    fake.answerDialogs("No", "Yes");
    render(<ForceActions />);
    const button = () => screen.getByRole("button", { name: /Forzar cierre|Cerrando/ });
    fireEvent.click(button());
    await act(flush);
    expect(fake.names()).toEqual([]);
    fireEvent.click(button());
    await act(flush);
    expect(fake.dialogs).toEqual([
      { text: texts.play.forceKillMessage, title: "Forzar cierre de Skyrim", kind: "warning" },
      { text: texts.play.forceKillMessage, title: "Forzar cierre de Skyrim", kind: "warning" },
    ]);
    expect(button().textContent).toContain("Cerrando\u2026");
    expect((button() as HTMLButtonElement).disabled).toBe(true);
    kill.resolve({ killed: ["SkyrimSE.exe"], not_running: [] });
    await act(flush);
    expect(screen.getByText(/Cerrado:/).textContent).toBe("Cerrado: SkyrimSE.exe");
  });

  it("force update asks, then requests the forced run and goes home", async () => {
    fake.answerDialogs("Yes");
    routeStore.getState().setRoute("settings");
    render(<ForceActions />);
    fireEvent.click(screen.getByRole("button", { name: /Forzar actualización/ }));
    await act(flush);
    expect(fake.dialogs[0]).toEqual({
      text: texts.play.forceUpdateMessage,
      title: "Forzar actualización del cliente",
      kind: "warning",
    });
    expect(forceRefreshStore.getState().forceRefreshRequested).toBe(true);
    expect(routeStore.getState().route).toBe("home");
  });
});

describe("TopoBackground", () => {
  it("draws 11 lines of 44 points from x = -40 to 992", () => {
    const lines = topoLines();
    expect(lines).toHaveLength(11);
    for (const line of lines) expect(line.split(" ")).toHaveLength(44);
    expect(lines[0]!.split(" ")[0]).toBe(
      `-40,${(280 + Math.sin(-0.2) * 18 + Math.cos(-40 / 90) * 0.35 * 18).toFixed(1)}`,
    );
    expect(lines[0]!.split(" ").at(-1)!.startsWith("992,")).toBe(true);
  });
});

describe("NewsPanel", () => {
  const tiles = () => [...document.querySelectorAll("article")];
  const item = (n: number) => ({ id: `n${n}`, date: `2026-01-${n}`, title: `Title ${n}`, body: `Body ${n}` });

  it("shows placeholders, then the first 8 items of the feed in order", async () => {
    const feed = deferred();
    fake.on({ fetch_news: () => feed.promise });
    render(<NewsPanel />);
    expect(document.querySelectorAll("[data-news-placeholder]")).toHaveLength(3);
    feed.resolve({ items: Array.from({ length: 12 }, (_, i) => item(i + 1)) });
    await act(flush);
    expect(tiles().map((t) => t.querySelector("h3")!.textContent)).toEqual(
      Array.from({ length: 8 }, (_, i) => `Title ${i + 1}`),
    );
    expect(screen.queryByText(texts.news.fallbackNote)).toBeNull();
  });

  it("says there is no news for an empty or absent list, without the note", async () => {
    for (const feed of [{ items: [] }, {}]) {
      fake.on({ fetch_news: feed });
      const { unmount } = render(<NewsPanel />);
      await act(flush);
      expect(screen.getByText("No hay novedades aún.")).toBeTruthy();
      expect(screen.queryByText(texts.news.fallbackNote)).toBeNull();
      unmount();
    }
  });

  it("falls back to the built-in items with the note, the first one pulsing", async () => {
    fake.on({ fetch_news: fake.reject("error sending request for url (x)") });
    render(<NewsPanel />);
    await act(flush);
    expect(tiles().map((t) => t.querySelector("h3")!.textContent)).toEqual(builtInNews.map((n) => n.title));
    const dots = tiles().map((t) => t.querySelector("[data-tone]")!);
    expect(dots.map((d) => [d.getAttribute("data-tone"), d.classList.contains("dot-breathing")])).toEqual([
      ["active", true],
      ["idle", false],
    ]);
    expect(screen.getByText(texts.news.fallbackNote)).toBeTruthy();
  });

  it("renders markup from the feed as text and keeps repeated ids", async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    fake.on({
      fetch_news: {
        items: [
          { ...item(1), title: hostile },
          { ...item(1), title: "again" },
        ],
      },
    });
    render(<NewsPanel />);
    await act(flush);
    expect(tiles().map((t) => t.querySelector("h3")!.textContent)).toEqual([hostile, "again"]);
    expect(document.querySelector("article img")).toBeNull();
  });

  it("leaves nothing behind when it goes before the answer", async () => {
    const feed = deferred();
    fake.on({ fetch_news: () => feed.promise });
    const error = vi.spyOn(console, "error");
    const { unmount } = render(<NewsPanel />);
    unmount();
    feed.resolve({ items: [item(1)] });
    await act(flush);
    expect(error).not.toHaveBeenCalled();
    expect(tiles()).toEqual([]);
  });
});

describe("HomeView", () => {
  it("shows the hero and the force row only once the run has ended", async () => {
    const detect = deferred();
    fake.on({
      detect_skyrim: () => detect.promise,
      ping_server: () => new Promise(() => undefined),
      fetch_news: { items: [] },
    });
    render(<HomeView />);
    expect(screen.getByText("Brannoc · Operations")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Brannoc Embervale" })).toBeTruthy();
    expect(document.querySelector("[data-force-actions]")).toBeNull();
    detect.reject(new Error("not found"));
    await act(flush);
    expect(document.querySelector("[data-force-actions]")).not.toBeNull();
  });

  it("puts each step's panel in place of the last at once while no animation frame comes", async () => {
    const apply = deferred();
    const folder = "C:\\Games\\Skyrim Special Edition";
    fake.on({
      ping_server: () => new Promise(() => undefined),
      fetch_news: { items: [] },
      detect_skyrim: { install_path: folder, skse_present: true },
      fetch_prereqs: {},
      add_defender_exclusion: null,
      check_updates: () => {
        for (let i = 1; i <= 30; i++) {
          fake.emit(checkProgressEvent, { current_file: `Data/f${i}`, files_done: i, files_total: 30 });
        }
        return { manifest: {}, to_download: [{ path: "Data/f1" }], up_to_date: 29, total_bytes: 10 };
      },
      apply_updates: () => {
        fake.emit(updateProgressEvent, {
          current_file: "Data/f1",
          bytes_done: 10,
          bytes_total: 10,
          files_done: 1,
          files_total: 1,
        });
        return apply.promise;
      },
      write_client_settings: null,
      verify_critical_files: [],
    });
    frames.stopped = true;
    render(<HomeView />);
    const shown = () => [...document.querySelectorAll("[data-state]")].map((e) => e.getAttribute("data-state"));

    await act(flush);
    expect(shown()).toEqual(["update_apply"]);
    expect(screen.getByText(texts.home.applyEyebrow)).toBeTruthy();
    apply.resolve(null);
    await act(flush);
    expect(shown()).toEqual(["ready"]);
    expect(screen.getByRole("button", { name: /PLAY/ })).toBeTruthy();
  });
});
