// The Play flow: brings the installation to a playable state (detection, prerequisites, update
// with retries, server settings, critical files) and then offers PLAY. The states are one
// union; `transition` is the pure step function, and `createPlayMachine` runs the commands and
// feeds it. One machine lives as long as the Home view that owns it.
import { invoke, listen, rejectionText, type Unlisten } from "../../lib/backend";
import { presetFor } from "../../lib/environment-store";
import { texts } from "../../lib/texts";
import {
  checkProgressEvent,
  updateProgressEvent,
  type CheckProgress,
  type PrereqsManifest,
  type SkyrimInfo,
  type UpdateProgress,
} from "../../types/commands";
import { takeVoiceName } from "./voice-name";

export type PlayState =
  | { kind: "idle" }
  | { kind: "detecting" }
  | { kind: "skyrim_missing"; suggestion: string }
  | { kind: "prereqs_install"; current: string }
  | { kind: "update_check"; currentFile?: string; filesDone?: number; filesTotal?: number }
  | { kind: "update_apply"; done: number; total: number; currentFile: string; bytesDone: number; bytesTotal: number }
  | { kind: "verifying" }
  | { kind: "ready"; installPath: string }
  | { kind: "launching" }
  | { kind: "launched" }
  | { kind: "error"; message: string; recoverable: true };

export type PlayKind = PlayState["kind"];

export type PlayEvent =
  | { type: "run_started" }
  | { type: "skyrim_missing" }
  | { type: "installing"; current: string }
  | { type: "checking" }
  | { type: "check_progress"; progress: CheckProgress }
  | { type: "apply_progress"; progress: UpdateProgress }
  | { type: "verifying" }
  | { type: "ready"; installPath: string }
  | { type: "failed"; message: string }
  | { type: "launching" }
  | { type: "launched" }
  | { type: "launch_elapsed"; installPath: string }
  | { type: "retry" };

export const criticalFiles = [
  "Data/SKSE/Plugins/CinderPlatform.dll",
  "Data/SKSE/Plugins/NetClientPlugin.dll",
  "Data/Platform/Plugins/embervale5-client.js",
  "Data/Scripts/NetClientPlugin.pex",
] as const;

export const updateAttempts = 3;
export const repairAttempts = 2;
export const launchedMs = 30_000;

/** The wait after failed attempt `attempt` (1-based) when another follows. */
export function retryDelayMs(attempt: number): number {
  return attempt === 1 ? 1_500 : 4_000;
}

/** The states in which no run is under way. */
export function endsRun(kind: PlayKind): boolean {
  return kind === "ready" || kind === "launched" || kind === "error" || kind === "skyrim_missing";
}

export function transition(state: PlayState, event: PlayEvent): PlayState {
  switch (event.type) {
    case "run_started":
      return { kind: "detecting" };
    case "skyrim_missing":
      return { kind: "skyrim_missing", suggestion: texts.play.skyrimMissing };
    case "installing":
      return { kind: "prereqs_install", current: event.current };
    case "checking":
      return { kind: "update_check" };
    case "check_progress":
      if (state.kind !== "update_check") return state;
      return {
        kind: "update_check",
        currentFile: event.progress.current_file,
        filesDone: event.progress.files_done,
        filesTotal: event.progress.files_total,
      };
    case "apply_progress":
      return {
        kind: "update_apply",
        done: event.progress.files_done,
        total: event.progress.files_total,
        currentFile: event.progress.current_file,
        bytesDone: event.progress.bytes_done,
        bytesTotal: event.progress.bytes_total,
      };
    case "verifying":
      return { kind: "verifying" };
    case "ready":
      return { kind: "ready", installPath: event.installPath };
    case "failed":
      return { kind: "error", message: event.message, recoverable: true };
    case "launching":
      return { kind: "launching" };
    case "launched":
      return { kind: "launched" };
    case "launch_elapsed":
      // A run or a new launch started meanwhile keeps its own state.
      return state.kind === "launched" ? { kind: "ready", installPath: event.installPath } : state;
    case "retry":
      return { kind: "idle" };
  }
}

type Outcome = { ok: true } | { ok: false; error: string };

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export interface PlayMachine {
  getState(): PlayState;
  installPath(): string | null;
  subscribe(listener: () => void): () => void;
  /** Listens to the progress events until the returned function is called. */
  attach(): () => void;
  run(forced: boolean): void;
  play(): void;
  retry(): void;
}

export function createPlayMachine(storage: () => Storage = () => window.localStorage): PlayMachine {
  let state: PlayState = { kind: "idle" };
  let installPath: string | null = null;
  let currentRun = 0;
  // Progress of an apply is taken only while this machine's own apply_updates call is out.
  let applyingRun: number | undefined;
  let launchTimer: ReturnType<typeof setTimeout> | undefined;
  const listeners = new Set<() => void>();

  function apply(event: PlayEvent): void {
    const next = transition(state, event);
    if (next === state) return;
    state = next;
    for (const listener of [...listeners]) listener();
  }

  async function updateLoop(
    run: number,
    folder: string,
    attempts: number,
    command: "check_updates" | "force_check_updates",
  ): Promise<Outcome> {
    let last = "";
    for (let attempt = 1; attempt <= attempts; attempt++) {
      try {
        const plan = await invoke(command, { installPath: folder });
        if ((plan.to_download ?? []).length === 0) return { ok: true };
        applyingRun = run;
        try {
          await invoke("apply_updates", { installPath: folder, plan });
        } finally {
          if (applyingRun === run) applyingRun = undefined;
        }
        return { ok: true };
      } catch (e) {
        last = rejectionText(e);
        console.warn(texts.console.attemptFailed(attempt, attempts), last);
        if (attempt < attempts) await sleep(retryDelayMs(attempt));
      }
    }
    return { ok: false, error: last };
  }

  async function missingFiles(folder: string): Promise<string[]> {
    try {
      return await invoke("verify_critical_files", { installPath: folder, paths: [...criticalFiles] });
    } catch {
      return [];
    }
  }

  async function runSteps(run: number, forced: boolean): Promise<void> {
    // Only the newest run of a machine that is still shown changes its state.
    const set = (event: PlayEvent) => {
      if (run === currentRun) apply(event);
    };
    const fail = (message: string) => set({ type: "failed", message });

    set({ type: "run_started" });
    let info: SkyrimInfo;
    try {
      info = await invoke("detect_skyrim", {});
    } catch {
      set({ type: "skyrim_missing" });
      return;
    }
    const folder = info.install_path;
    if (run === currentRun) installPath = folder;

    let prereqs: PrereqsManifest | undefined;
    try {
      prereqs = await invoke("fetch_prereqs", {});
    } catch (e) {
      console.warn(texts.console.prereqsSkipped, rejectionText(e));
    }
    if (prereqs?.skse && !info.skse_present) {
      set({ type: "installing", current: texts.play.installingSkse(prereqs.skse.version) });
      try {
        await invoke("install_skse", { installPath: folder, entry: prereqs.skse });
      } catch (e) {
        fail(texts.play.skseInstallFailed(rejectionText(e)));
        return;
      }
    }
    if (prereqs?.vcredist) {
      set({ type: "installing", current: texts.play.installingVcredist });
      try {
        await invoke("install_vcredist", { entry: prereqs.vcredist });
      } catch (e) {
        console.warn(texts.console.vcredistWarned, rejectionText(e));
      }
    }
    await invoke("add_defender_exclusion", { installPath: folder }).catch(() => undefined);

    set({ type: "checking" });
    const updated = await updateLoop(run, folder, updateAttempts, forced ? "force_check_updates" : "check_updates");
    if (!updated.ok) {
      fail(texts.play.downloadFailed(updated.error));
      return;
    }
    try {
      await invoke("write_client_settings", { installPath: folder, prefs: presetFor() });
    } catch (e) {
      fail(texts.play.settingsFailed(rejectionText(e)));
      return;
    }

    set({ type: "verifying" });
    const missing = await missingFiles(folder);
    if (missing.length > 0) {
      console.warn(texts.console.criticalMissing, missing);
      const repaired = await updateLoop(run, folder, repairAttempts, "force_check_updates");
      if (!repaired.ok) {
        fail(texts.play.repairFailed(missing));
        return;
      }
      const still = await missingFiles(folder);
      if (still.length > 0) {
        fail(texts.play.stillMissing(still));
        return;
      }
    }
    set({ type: "ready", installPath: folder });
  }

  async function play(): Promise<void> {
    const folder = installPath;
    if (folder === null) {
      apply({ type: "failed", message: texts.play.notDetected });
      return;
    }
    apply({ type: "launching" });
    const username = takeVoiceName(storage);
    try {
      await invoke("start_voice_bridge", { username });
    } catch (e) {
      console.warn(texts.console.bridgeFailed, rejectionText(e));
    }
    try {
      await invoke("launch_game", { installPath: folder });
    } catch (e) {
      apply({ type: "failed", message: texts.play.launchFailed(rejectionText(e)) });
      return;
    }
    apply({ type: "launched" });
    clearTimeout(launchTimer);
    launchTimer = setTimeout(() => apply({ type: "launch_elapsed", installPath: folder }), launchedMs);
  }

  function attach(): () => void {
    const unlistens: Array<Promise<Unlisten | undefined>> = [
      listen<CheckProgress>(checkProgressEvent, ({ payload }) =>
        apply({ type: "check_progress", progress: payload }),
      ).catch(() => undefined),
      listen<UpdateProgress>(updateProgressEvent, ({ payload }) => {
        if (applyingRun === currentRun) apply({ type: "apply_progress", progress: payload });
      }).catch(() => undefined),
    ];
    return () => {
      for (const unlisten of unlistens) void unlisten.then((stop) => stop?.());
    };
  }

  return {
    getState: () => state,
    installPath: () => installPath,
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    attach,
    run(forced) {
      const run = ++currentRun;
      // A fault in the page itself still ends the run where the player can retry.
      runSteps(run, forced).catch((e: unknown) => {
        if (run === currentRun) apply({ type: "failed", message: rejectionText(e) });
      });
    },
    play: () => void play(),
    retry: () => apply({ type: "retry" }),
  };
}
