import { act, cleanup, render } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { environmentPresets } from "../../lib/environment-presets";
import { environmentStore, setEnvironment } from "../../lib/environment-store";
import { forceRefreshStore } from "../../lib/force-refresh-store";
import { texts } from "../../lib/texts";
import { deferred, fakeBackend as fake, flush } from "../../test/fake-backend";
import {
  createPlayMachine,
  criticalFiles,
  transition,
  type PlayKind,
  type PlayMachine,
  type PlayState,
} from "./play-machine";
import { usePlayMachine } from "./use-play-machine";
import { voiceNameKey } from "./voice-name";

vi.mock("../../lib/backend", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../../lib/backend")>();
  const { fakeBackend } = await import("../../test/fake-backend");
  return { ...actual, ...fakeBackend.module };
});

const folder = "C:\\Games\\Skyrim Special Edition";
const skse = { url: "/embervale/skse.zip", sha256: "a".repeat(64), size: 10, version: "2.2.6" };
const vcredist = { url: "/embervale/vc_redist.x64.exe", sha256: "b".repeat(64), size: 20, version: "14.40" };
const plan = {
  manifest: { client_version: "0.7.1" },
  to_download: [{ path: "Data/a.esp" }],
  up_to_date: 3,
  total_bytes: 9,
};
const emptyPlan = { ...plan, to_download: [] };

function scriptHappyPath() {
  fake.on({
    detect_skyrim: { install_path: folder, skse_present: false },
    fetch_prereqs: { skse, vcredist },
    install_skse: null,
    install_vcredist: null,
    add_defender_exclusion: null,
    check_updates: plan,
    force_check_updates: plan,
    apply_updates: null,
    write_client_settings: null,
    verify_critical_files: [],
    start_voice_bridge: { running: true, pid: 7, log_path: null },
    launch_game: null,
    kill_skyrim: { killed: [], not_running: [] },
  });
}

// Starts a machine and records every state it passes through.
function startMachine(forced = false): { machine: PlayMachine; seen: PlayState[]; detach: () => void } {
  const machine = createPlayMachine(() => window.localStorage);
  const seen: PlayState[] = [];
  machine.subscribe(() => seen.push(machine.getState()));
  const detach = machine.attach();
  machine.run(forced);
  return { machine, seen, detach };
}

let warn: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers();
  fake.reset();
  scriptHappyPath();
  warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
  window.localStorage.clear();
  environmentStore.set("prod");
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  forceRefreshStore.getState().clearForceRefresh();
});

describe("a run", () => {
  it("calls every step in order with its arguments and passes the plan and entries back unchanged", async () => {
    fake.on({
      check_updates: () => {
        fake.emit("update:check_progress", { current_file: "Data/a.esp", files_done: 0, files_total: 4 });
        return plan;
      },
      apply_updates: () => {
        // The environment changes mid-run: the settings written are those current at that step.
        setEnvironment("test");
        fake.emit("update-progress", {
          current_file: "Data/a.esp",
          bytes_done: 4,
          bytes_total: 9,
          files_done: 0,
          files_total: 1,
        });
        return null;
      },
    });
    const { machine, seen } = startMachine();
    await flush();

    expect(fake.calls).toEqual([
      { cmd: "detect_skyrim", args: {} },
      { cmd: "fetch_prereqs", args: {} },
      { cmd: "install_skse", args: { installPath: folder, entry: skse } },
      { cmd: "install_vcredist", args: { entry: vcredist } },
      { cmd: "add_defender_exclusion", args: { installPath: folder } },
      { cmd: "check_updates", args: { installPath: folder } },
      { cmd: "apply_updates", args: { installPath: folder, plan } },
      { cmd: "write_client_settings", args: { installPath: folder, prefs: environmentPresets.test } },
      { cmd: "verify_critical_files", args: { installPath: folder, paths: [...criticalFiles] } },
    ]);
    expect(fake.calls[6]!.args.plan).toBe(plan);
    expect(seen).toEqual([
      { kind: "detecting" },
      { kind: "prereqs_install", current: "SKSE64 2.2.6" },
      { kind: "prereqs_install", current: "Visual C++ Redistributable" },
      { kind: "update_check" },
      { kind: "update_check", currentFile: "Data/a.esp", filesDone: 0, filesTotal: 4 },
      { kind: "update_apply", done: 0, total: 1, currentFile: "Data/a.esp", bytesDone: 4, bytesTotal: 9 },
      { kind: "verifying" },
      { kind: "ready", installPath: folder },
    ]);
    expect(machine.installPath()).toBe(folder);
    expect(warn).not.toHaveBeenCalled();
  });

  it("takes each branch as its step's answer says", async () => {
    const cases: Array<{
      name: string;
      answers: Record<string, unknown>;
      calls: string[];
      end: PlayState;
      console?: unknown[][];
    }> = [
      {
        name: "prerequisites unavailable",
        answers: { fetch_prereqs: fake.reject("error sending request for url (x)") },
        calls: ["detect_skyrim", "fetch_prereqs", "add_defender_exclusion", "check_updates", "apply_updates"],
        end: { kind: "ready", installPath: folder },
        console: [[texts.console.prereqsSkipped, "error sending request for url (x)"]],
      },
      {
        name: "SKSE present",
        answers: { detect_skyrim: { install_path: folder, skse_present: true } },
        calls: ["detect_skyrim", "fetch_prereqs", "install_vcredist", "add_defender_exclusion", "check_updates"],
        end: { kind: "ready", installPath: folder },
      },
      {
        name: "SKSE install refused",
        answers: { install_skse: fake.reject("Access is denied") },
        calls: ["detect_skyrim", "fetch_prereqs", "install_skse"],
        end: {
          kind: "error",
          message: "No pude instalar SKSE: Access is denied. Probá correr el launcher como administrador.",
          recoverable: true,
        },
      },
      {
        name: "redistributable warns",
        answers: { install_vcredist: fake.reject("exit code 5") },
        calls: ["detect_skyrim", "fetch_prereqs", "install_skse", "install_vcredist", "add_defender_exclusion"],
        end: { kind: "ready", installPath: folder },
        console: [[texts.console.vcredistWarned, "exit code 5"]],
      },
      {
        name: "Defender refuses, silently",
        answers: { add_defender_exclusion: fake.reject("no") },
        calls: ["add_defender_exclusion", "check_updates", "apply_updates", "write_client_settings"],
        end: { kind: "ready", installPath: folder },
        console: [],
      },
      {
        name: "nothing to download",
        answers: { check_updates: emptyPlan },
        calls: ["check_updates", "write_client_settings", "verify_critical_files"],
        end: { kind: "ready", installPath: folder },
      },
      {
        name: "game not found",
        answers: { detect_skyrim: fake.reject("Skyrim not found") },
        calls: ["detect_skyrim"],
        end: { kind: "skyrim_missing", suggestion: texts.play.skyrimMissing },
      },
      {
        name: "settings not written",
        answers: { write_client_settings: fake.reject("io error: denied") },
        calls: ["apply_updates", "write_client_settings"],
        end: {
          kind: "error",
          message: "No pude escribir embervale5-client-settings.txt: io error: denied",
          recoverable: true,
        },
      },
      {
        name: "verification refused counts as nothing missing",
        answers: { verify_critical_files: fake.reject("no") },
        calls: ["write_client_settings", "verify_critical_files"],
        end: { kind: "ready", installPath: folder },
      },
    ];
    for (const c of cases) {
      fake.reset();
      scriptHappyPath();
      fake.on(c.answers);
      warn.mockClear();
      const { machine, seen } = startMachine();
      await flush();
      const names = fake.names();
      // The expected calls appear in this order, and only the listed steps are skipped.
      const at = names.indexOf(c.calls[0]!);
      expect(names.slice(at, at + c.calls.length), c.name).toEqual(c.calls);
      if (c.end.kind !== "ready") expect(names.at(-1), c.name).toBe(c.calls.at(-1));
      expect(machine.getState(), c.name).toEqual(c.end);
      if (c.console !== undefined) expect(warn.mock.calls, c.name).toEqual(c.console);
      if (c.name === "nothing to download") expect(seen.some((s) => s.kind === "update_apply")).toBe(false);
      if (c.name === "SKSE present") expect(names).not.toContain("install_skse");
    }
  });

  it("retries a failed update after 1.5 s and then 4 s, and fails with the last error", async () => {
    let n = 0;
    fake.on({ check_updates: () => fake.reject(`timeout ${++n}`)() });
    const { machine } = startMachine();
    await flush();
    const checks = () => fake.names().filter((c) => c === "check_updates").length;
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(1_499);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(2);
    await vi.advanceTimersByTimeAsync(3_999);
    expect(checks()).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    expect(checks()).toBe(3);
    expect(machine.getState()).toEqual({
      kind: "error",
      message: "No pude descargar el cliente: timeout 3. Verificá tu conexión y reintentá.",
      recoverable: true,
    });
    expect(warn.mock.calls).toEqual([
      ["[playmachine] update attempt 1/3 failed:", "timeout 1"],
      ["[playmachine] update attempt 2/3 failed:", "timeout 2"],
      ["[playmachine] update attempt 3/3 failed:", "timeout 3"],
    ]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("succeeds on a later attempt when an apply fails once", async () => {
    let applies = 0;
    fake.on({ apply_updates: () => (++applies === 1 ? fake.reject("hash mismatch")() : null) });
    const { machine } = startMachine();
    await flush();
    await vi.advanceTimersByTimeAsync(1_500);
    await flush();
    expect(machine.getState()).toEqual({ kind: "ready", installPath: folder });
    expect(fake.names().filter((c) => c === "check_updates")).toHaveLength(2);
  });

  it("repairs missing critical files with a forced update, and names what stays missing", async () => {
    const [a, b] = criticalFiles;
    const cases: Array<{ name: string; verify: string[][]; force?: unknown; end: PlayState }> = [
      { name: "repaired", verify: [[a!], []], end: { kind: "ready", installPath: folder } },
      {
        name: "repair download fails: the first list",
        verify: [[a!, b!]],
        force: fake.reject("offline"),
        end: {
          kind: "error",
          message: `Faltan archivos críticos del cliente y no pude bajarlos: ${a}, ${b}`,
          recoverable: true,
        },
      },
      {
        name: "still missing: only the new list",
        verify: [[a!, b!], [b!]],
        end: {
          kind: "error",
          message: `Tras 2 intentos, siguen faltando: ${b}. Reportá esto al admin.`,
          recoverable: true,
        },
      },
    ];
    for (const c of cases) {
      fake.reset();
      scriptHappyPath();
      const answers = [...c.verify];
      fake.on({ verify_critical_files: () => answers.shift() ?? [] });
      if (c.force !== undefined) fake.on({ force_check_updates: c.force });
      warn.mockClear();
      const { machine } = startMachine();
      await flush();
      await vi.advanceTimersByTimeAsync(1_500);
      await flush();
      expect(machine.getState(), c.name).toEqual(c.end);
      expect(warn.mock.calls[0], c.name).toEqual([texts.console.criticalMissing, c.verify[0]]);
      const names = fake.names();
      expect(
        names.slice(names.indexOf("verify_critical_files") + 1, names.indexOf("verify_critical_files") + 2),
      ).toEqual(["force_check_updates"]);
    }
    expect(fake.names().filter((c) => c === "force_check_updates")).toHaveLength(1);
  });

  it("uses the forced check for a forced run", async () => {
    startMachine(true);
    await flush();
    expect(fake.names()).toContain("force_check_updates");
    expect(fake.names()).not.toContain("check_updates");
  });
});

describe("PLAY", () => {
  async function readyMachine() {
    const started = startMachine();
    await flush();
    expect(started.machine.getState().kind).toBe("ready");
    fake.calls.length = 0;
    return started;
  }

  it("starts the bridge under the voice name, then the game, and is ready again after 30 s", async () => {
    window.localStorage.setItem(voiceNameKey, "Ulfric");
    const { machine, seen } = await readyMachine();
    seen.length = 0;
    machine.play();
    await flush();
    expect(fake.calls).toEqual([
      { cmd: "start_voice_bridge", args: { username: "Ulfric" } },
      { cmd: "launch_game", args: { installPath: folder } },
    ]);
    expect(seen).toEqual([{ kind: "launching" }, { kind: "launched" }]);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(machine.getState().kind).toBe("launched");
    await vi.advanceTimersByTimeAsync(1);
    expect(machine.getState()).toEqual({ kind: "ready", installPath: folder });
  });

  it("draws and stores a Player name when none is stored, and still plays without storage", async () => {
    const cases: Array<[string | null, number, string]> = [
      [null, 0, "Player-0000"],
      ["", 0.99999, "Player-FFFE"],
      [null, 0.5, "Player-7FFF"],
    ];
    for (const [stored, random, name] of cases) {
      fake.reset();
      scriptHappyPath();
      window.localStorage.clear();
      if (stored !== null) window.localStorage.setItem(voiceNameKey, stored);
      vi.spyOn(Math, "random").mockReturnValue(random);
      const { machine } = await readyMachine();
      machine.play();
      await flush();
      expect(fake.calls[0], name).toEqual({ cmd: "start_voice_bridge", args: { username: name } });
      expect(window.localStorage.getItem(voiceNameKey)).toBe(name);
    }

    const refusing = {
      getItem: () => {
        throw new DOMException("denied", "SecurityError");
      },
      setItem: () => {
        throw new DOMException("denied", "SecurityError");
      },
    } as unknown as Storage;
    fake.reset();
    scriptHappyPath();
    vi.spyOn(Math, "random").mockReturnValue(0);
    const machine = createPlayMachine(() => refusing);
    machine.run(false);
    await flush();
    machine.play();
    await flush();
    expect(fake.calls.find((c) => c.cmd === "start_voice_bridge")?.args).toEqual({ username: "Player-0000" });
    expect(machine.getState().kind).toBe("launched");
  });

  it("launches when the bridge cannot start, and reports a launch that fails", async () => {
    fake.on({ start_voice_bridge: fake.reject("bridge missing") });
    let { machine } = await readyMachine();
    machine.play();
    await flush();
    expect(machine.getState().kind).toBe("launched");
    expect(warn.mock.calls).toContainEqual([texts.console.bridgeFailed, "bridge missing"]);

    fake.on({ launch_game: fake.reject("skse64_loader.exe not found") });
    ({ machine } = await readyMachine());
    machine.play();
    await flush();
    expect(machine.getState()).toEqual({
      kind: "error",
      message: "No pude lanzar SKSE: skse64_loader.exe not found",
      recoverable: true,
    });
  });

  it("never lets the launched timer overwrite a run started meanwhile", async () => {
    const { machine } = await readyMachine();
    machine.play();
    await flush();
    const check = deferred();
    fake.on({ force_check_updates: () => check.promise });
    machine.run(true);
    await flush();
    expect(machine.getState()).toEqual({ kind: "update_check" });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(machine.getState()).toEqual({ kind: "update_check" });
    check.resolve(emptyPlan);
    await flush();
    expect(machine.getState()).toEqual({ kind: "ready", installPath: folder });
  });
});

describe("the actions", () => {
  type Action = "detect" | "forceRefresh" | "play" | "retry";
  const held = () => new Promise<never>(() => undefined);
  const failing = fake.reject("Access is denied");

  // A machine brought to `kind` and held there: the next step's command never answers.
  async function machineIn(kind: PlayKind): Promise<PlayMachine> {
    const hold: Partial<Record<PlayKind, Record<string, unknown>>> = {
      detecting: { detect_skyrim: held },
      skyrim_missing: { detect_skyrim: fake.reject("Skyrim not found") },
      prereqs_install: { install_skse: held },
      update_check: { check_updates: held },
      update_apply: {
        apply_updates: () => {
          fake.emit("update-progress", {
            current_file: "",
            bytes_done: 0,
            bytes_total: 9,
            files_done: 0,
            files_total: 1,
          });
          return held();
        },
      },
      verifying: { verify_critical_files: held },
      launching: { launch_game: held },
      error: { install_skse: failing },
    };
    fake.on(hold[kind] ?? {});
    const { machine } = kind === "idle" ? { machine: createPlayMachine() } : startMachine();
    await flush();
    if (kind === "launching" || kind === "launched") machine.play();
    await flush();
    return machine;
  }

  it("acts only in the states whose panel offers the action, and ignores it elsewhere", async () => {
    const offered: Record<PlayKind, Action[]> = {
      idle: ["forceRefresh"],
      detecting: [],
      skyrim_missing: ["detect", "retry", "forceRefresh"],
      prereqs_install: [],
      update_check: [],
      update_apply: [],
      verifying: [],
      ready: ["play", "forceRefresh"],
      launching: [],
      launched: ["forceRefresh"],
      error: ["detect", "retry", "forceRefresh"],
    };
    const firstState: Record<Action, PlayKind> = {
      detect: "detecting",
      forceRefresh: "detecting",
      play: "launching",
      retry: "idle",
    };
    for (const [kind, valid] of Object.entries(offered) as Array<[PlayKind, Action[]]>) {
      for (const action of ["detect", "forceRefresh", "play", "retry"] as const) {
        fake.reset();
        scriptHappyPath();
        const machine = await machineIn(kind);
        expect(machine.getState().kind, `reached ${kind}`).toBe(kind);
        const seen: PlayKind[] = [];
        machine.subscribe(() => seen.push(machine.getState().kind));
        const sent = fake.calls.length;
        machine[action]();
        await flush();
        const label = `${action} in ${kind}`;
        if (valid.includes(action)) {
          expect(seen[0], label).toBe(firstState[action]);
        } else {
          expect(seen, label).toEqual([]);
          expect(fake.names().slice(sent), label).toEqual([]);
        }
      }
    }
  });

  it("starts the game once for a double press of PLAY", async () => {
    const { machine } = startMachine();
    await flush();
    machine.play();
    machine.play();
    await flush();
    expect(fake.names().filter((c) => c === "start_voice_bridge" || c === "launch_game")).toEqual([
      "start_voice_bridge",
      "launch_game",
    ]);
    expect(machine.getState().kind).toBe("launched");
  });

  it("stops a superseded run before its next command", async () => {
    // Answers the first call with `first()` and every later one with `then`.
    const firstOnly = (first: () => unknown, then: unknown) => {
      let n = 0;
      return () => (++n === 1 ? first() : then);
    };
    const skseAnswer = deferred();
    const cases: Array<{ name: string; answers: Record<string, unknown>; at: PlayKind }> = [
      {
        name: "answered after it was superseded",
        answers: { install_skse: firstOnly(() => skseAnswer.promise, null) },
        at: "prereqs_install",
      },
      // The first check fails: the run waits 1.5 s for its second attempt.
      {
        name: "waiting to retry the update",
        answers: { check_updates: firstOnly(fake.reject("timeout"), plan) },
        at: "update_check",
      },
    ];
    for (const c of cases) {
      fake.reset();
      scriptHappyPath();
      fake.on(c.answers);
      const { machine } = startMachine();
      await flush();
      expect(machine.getState().kind, c.name).toBe(c.at);
      machine.run(true);
      await flush();
      expect(machine.getState(), c.name).toEqual({ kind: "ready", installPath: folder });
      const sent = fake.calls.length;
      skseAnswer.resolve(null);
      await vi.advanceTimersByTimeAsync(10_000);
      expect(fake.names().slice(sent), c.name).toEqual([]);
      expect(machine.getState(), c.name).toEqual({ kind: "ready", installPath: folder });
    }
  });
});

describe("progress events", () => {
  it("takes check progress only while checking and apply progress only while its own apply is out", async () => {
    const { machine } = startMachine();
    await flush();
    expect(machine.getState().kind).toBe("ready");
    fake.emit("update:check_progress", { current_file: "x", files_done: 1, files_total: 2 });
    fake.emit("update-progress", {
      current_file: "done",
      bytes_done: 9,
      bytes_total: 9,
      files_done: 1,
      files_total: 1,
    });
    expect(machine.getState()).toEqual({ kind: "ready", installPath: folder });
  });

  it("keeps an earlier machine's apply events away from the next one", async () => {
    const firstApply = deferred();
    let applies = 0;
    fake.on({ apply_updates: () => (++applies === 1 ? firstApply.promise : null) });
    const first = startMachine();
    await flush();
    expect(first.machine.getState().kind).toBe("update_check");
    first.detach();

    const second = startMachine();
    await flush();
    expect(second.machine.getState()).toEqual({ kind: "ready", installPath: folder });
    // The first run still finishing in the background.
    fake.emit("update-progress", { current_file: "a", bytes_done: 1, bytes_total: 9, files_done: 0, files_total: 1 });
    firstApply.resolve(null);
    await flush();
    expect(second.machine.getState()).toEqual({ kind: "ready", installPath: folder });
    expect(fake.listening("update-progress")).toBe(1);
  });
});

describe("transition", () => {
  it("ignores check progress outside the check and ends launched only from launched", () => {
    const progress = { current_file: "f", files_done: 1, files_total: 3 };
    const apply = { current_file: "f", bytes_done: 1, bytes_total: 2, files_done: 0, files_total: 1 };
    const cases: Array<[PlayState, Parameters<typeof transition>[1], PlayState]> = [
      [{ kind: "verifying" }, { type: "check_progress", progress }, { kind: "verifying" }],
      [
        { kind: "update_check" },
        { type: "check_progress", progress },
        { kind: "update_check", currentFile: "f", filesDone: 1, filesTotal: 3 },
      ],
      [
        { kind: "verifying" },
        { type: "apply_progress", progress: apply },
        { kind: "update_apply", done: 0, total: 1, currentFile: "f", bytesDone: 1, bytesTotal: 2 },
      ],
      [{ kind: "launched" }, { type: "launch_elapsed", installPath: "p" }, { kind: "ready", installPath: "p" }],
      [{ kind: "detecting" }, { type: "launch_elapsed", installPath: "p" }, { kind: "detecting" }],
      [{ kind: "launching" }, { type: "launch_elapsed", installPath: "p" }, { kind: "launching" }],
      [{ kind: "error", message: "m", recoverable: true }, { type: "retry" }, { kind: "idle" }],
    ];
    for (const [from, event, to] of cases) expect(transition(from, event), `${from.kind} ${event.type}`).toEqual(to);
  });
});

describe("usePlayMachine under strict mode", () => {
  let latest: ReturnType<typeof usePlayMachine>;
  function Probe() {
    latest = usePlayMachine();
    return null;
  }
  const mount = () =>
    render(
      <StrictMode>
        <Probe />
      </StrictMode>,
    );

  it("runs once on showing, again after Reintentar, and forced when a refresh is requested", async () => {
    fake.on({ detect_skyrim: fake.reject("not found") });
    mount();
    await act(flush);
    expect(fake.names()).toEqual(["detect_skyrim"]);
    expect(latest.state.kind).toBe("skyrim_missing");

    scriptHappyPath();
    // A double press: the second finds the run already started.
    act(() => {
      latest.actions.retry();
      latest.actions.retry();
    });
    act(() => latest.actions.detect());
    await act(flush);
    expect(fake.names().filter((c) => c === "detect_skyrim")).toHaveLength(2);
    expect(latest.state).toEqual({ kind: "ready", installPath: folder });

    fake.calls.length = 0;
    act(() => forceRefreshStore.getState().requestForceRefresh());
    await act(flush);
    expect(forceRefreshStore.getState().forceRefreshRequested).toBe(false);
    expect(fake.names().filter((c) => c === "detect_skyrim")).toHaveLength(1);
    expect(fake.names()).toContain("force_check_updates");
    expect(latest.state.kind).toBe("ready");
  });

  it("clears a refresh requested before showing and makes the first run a forced one", async () => {
    forceRefreshStore.getState().requestForceRefresh();
    mount();
    await act(flush);
    expect(forceRefreshStore.getState().forceRefreshRequested).toBe(false);
    expect(fake.names().filter((c) => c === "detect_skyrim")).toHaveLength(1);
    expect(fake.names()).toContain("force_check_updates");
    expect(fake.names()).not.toContain("check_updates");
  });
});
