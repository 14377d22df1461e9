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
  type Command,
  type CommandArgs,
  type CommandReply,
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

/** Whether a run or a launch is under way: no new run may start then. */
function busy(kind: PlayKind): boolean {
  return kind !== "idle" && !endsRun(kind);
}

/** The states of a run that failed, whose panels offer to try again. */
function failed(kind: PlayKind): boolean {
  return kind === "error" || kind === "skyrim_missing";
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

/** A command's answer, or its rejection text. */
type Answer<T> = { ok: true; value: T } | { ok: false; error: string };

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export interface PlayMachine {
  getState(): PlayState;
  installPath(): string | null;
  subscribe(listener: () => void): () => void;
  /** Listens to the progress events until the returned function is called. */
  attach(): () => void;
  /** Starts a run; a run still under way is superseded and stops before its next command. */
  run(forced: boolean): void;
  /** The panels' actions, each valid only where its panel offers it: PLAY in `ready`, the two
   * retries after a failed run, a forced refresh while no run is under way. Elsewhere (a second
   * click on a panel that is leaving) they do nothing. */
  detect(): void;
  forceRefresh(): void;
  play(): void;
  retry(): void;
}

export function createPlayMachine(storage: () => Storage = () => window.localStorage): PlayMachine {
  let state: PlayState = { kind: "idle" };
  let installPath: string | null = null;
  // Aborted when a newer run starts.
  let current = new AbortController();
  // Progress of an apply is taken only while the current run's own apply_updates call is out.
  let applying: AbortSignal | undefined;
  let launchTimer: ReturnType<typeof setTimeout> | undefined;
  const listeners = new Set<() => void>();

  function apply(event: PlayEvent): void {
    const next = transition(state, event);
    if (next === state) return;
    state = next;
    for (const listener of [...listeners]) listener();
  }

  async function runSteps(signal: AbortSignal, forced: boolean): Promise<void> {
    // Only the newest run changes the state, and a superseded one sends nothing more.
    const set = (event: PlayEvent) => {
      if (!signal.aborted) apply(event);
    };
    const fail = (message: string) => set({ type: "failed", message });
    async function call<C extends Command>(cmd: C, ...args: CommandArgs<C>): Promise<Answer<CommandReply<C>>> {
      signal.throwIfAborted();
      try {
        return { ok: true, value: await invoke(cmd, ...args) };
      } catch (e) {
        return { ok: false, error: rejectionText(e) };
      }
    }

    // One check and, when it lists files, their apply.
    async function updateOnce(
      folder: string,
      command: "check_updates" | "force_check_updates",
    ): Promise<Answer<unknown>> {
      const plan = await call(command, { installPath: folder });
      if (!plan.ok || (plan.value.to_download ?? []).length === 0) return plan;
      applying = signal;
      try {
        return await call("apply_updates", { installPath: folder, plan: plan.value });
      } finally {
        if (applying === signal) applying = undefined;
      }
    }

    async function updateLoop(
      folder: string,
      attempts: number,
      command: "check_updates" | "force_check_updates",
    ): Promise<Answer<unknown>> {
      let last = "";
      for (let attempt = 1; attempt <= attempts; attempt++) {
        const answer = await updateOnce(folder, command);
        if (answer.ok) return answer;
        last = answer.error;
        console.warn(texts.console.attemptFailed(attempt, attempts), last);
        if (attempt < attempts) await sleep(retryDelayMs(attempt));
      }
      return { ok: false, error: last };
    }

    async function missingFiles(folder: string): Promise<string[]> {
      const missing = await call("verify_critical_files", { installPath: folder, paths: [...criticalFiles] });
      return missing.ok ? missing.value : [];
    }

    set({ type: "run_started" });
    const detected = await call("detect_skyrim", {});
    if (!detected.ok) {
      set({ type: "skyrim_missing" });
      return;
    }
    const info = detected.value;
    const folder = info.install_path;
    if (!signal.aborted) installPath = folder;

    const fetched = await call("fetch_prereqs", {});
    if (!fetched.ok) console.warn(texts.console.prereqsSkipped, fetched.error);
    const prereqs = fetched.ok ? fetched.value : undefined;
    if (prereqs?.skse && !info.skse_present) {
      set({ type: "installing", current: texts.play.installingSkse(prereqs.skse.version) });
      const installed = await call("install_skse", { installPath: folder, entry: prereqs.skse });
      if (!installed.ok) {
        fail(texts.play.skseInstallFailed(installed.error));
        return;
      }
    }
    if (prereqs?.vcredist) {
      set({ type: "installing", current: texts.play.installingVcredist });
      const installed = await call("install_vcredist", { entry: prereqs.vcredist });
      if (!installed.ok) console.warn(texts.console.vcredistWarned, installed.error);
    }
    await call("add_defender_exclusion", { installPath: folder });

    set({ type: "checking" });
    const updated = await updateLoop(folder, updateAttempts, forced ? "force_check_updates" : "check_updates");
    if (!updated.ok) {
      fail(texts.play.downloadFailed(updated.error));
      return;
    }
    const written = await call("write_client_settings", { installPath: folder, prefs: presetFor() });
    if (!written.ok) {
      fail(texts.play.settingsFailed(written.error));
      return;
    }

    set({ type: "verifying" });
    const missing = await missingFiles(folder);
    if (missing.length > 0) {
      console.warn(texts.console.criticalMissing, missing);
      const repaired = await updateLoop(folder, repairAttempts, "force_check_updates");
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

  function run(forced: boolean): void {
    current.abort();
    const controller = new AbortController();
    current = controller;
    // A fault in the page itself still ends the run where the player can retry.
    runSteps(controller.signal, forced).catch((e: unknown) => {
      if (!controller.signal.aborted) apply({ type: "failed", message: rejectionText(e) });
    });
  }

  async function play(folder: string): Promise<void> {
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
        if (applying === current.signal) apply({ type: "apply_progress", progress: payload });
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
    run,
    detect() {
      if (failed(state.kind)) run(false);
    },
    forceRefresh() {
      if (!busy(state.kind)) run(true);
    },
    play() {
      // The ready state carries the game folder PLAY starts.
      if (state.kind === "ready") void play(state.installPath);
    },
    retry() {
      if (failed(state.kind)) apply({ type: "retry" });
    },
  };
}
