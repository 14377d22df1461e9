// The launcher's self-update as a hook: asks the shell's updater for a newer launcher, downloads
// and installs it with a percentage, then relaunches. Every instance keeps its own state.
import { useCallback, useEffect, useState } from "react";
import { checkForUpdate, rejectionText, relaunch, type Update } from "../lib/backend";
import { createStore } from "../lib/create-store";

export type LauncherUpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "up-to-date" }
  | { kind: "available"; version: string }
  | { kind: "downloading"; progress: number; version: string }
  | { kind: "ready"; version: string }
  | { kind: "error"; message: string };

/** How long the automatic path shows the version before it installs. */
export const autoInstallDelayMs = 2_000;

type SetState = (state: LauncherUpdateState) => void;

/** Downloads and installs `update`, then relaunches. Once `isCancelled()` holds, its events and
 * results are ignored and no relaunch follows. */
export async function installLauncherUpdate(
  update: Update,
  version: string,
  setState: SetState,
  isCancelled: () => boolean,
): Promise<void> {
  let received = 0;
  let total = 0;
  try {
    await update.downloadAndInstall((event) => {
      if (isCancelled()) return;
      switch (event.event) {
        case "Started":
          total = event.data.contentLength ?? 0;
          setState({ kind: "downloading", progress: 0, version });
          break;
        case "Progress":
          received += event.data.chunkLength;
          setState({ kind: "downloading", progress: total > 0 ? received / total : 0, version });
          break;
        case "Finished":
          setState({ kind: "ready", version });
          break;
      }
    });
    if (isCancelled()) return;
    await relaunch();
  } catch (e) {
    if (!isCancelled()) setState({ kind: "error", message: rejectionText(e) });
  }
}

// The install a manual check started, while it runs. It outlives the Settings view that started
// it, so a view entered meanwhile shows its progress instead of checking a second time.
const manualInstall = createStore<{ running: boolean; state: LauncherUpdateState }>(() => ({
  running: false,
  state: { kind: "idle" },
}));

/** With `autoCheck` the instance checks once when mounted and installs 2 s after it found an
 * update; unmounting cancels that path. `manualCheck` installs at once and is never cancelled;
 * while that install runs (`installing`) every manual instance shows it and checks no more. */
export function useLauncherUpdater(autoCheck: boolean) {
  const [state, setState] = useState<LauncherUpdateState>({ kind: "idle" });

  useEffect(() => {
    if (!autoCheck) return;
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    setState({ kind: "checking" });
    checkForUpdate().then(
      (update) => {
        if (cancelled) return;
        if (update === null) {
          setState({ kind: "up-to-date" });
          return;
        }
        setState({ kind: "available", version: update.version });
        timer = setTimeout(() => {
          void installLauncherUpdate(update, update.version, setState, () => cancelled);
        }, autoInstallDelayMs);
      },
      (e: unknown) => {
        if (!cancelled) setState({ kind: "error", message: rejectionText(e) });
      },
    );
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [autoCheck]);

  // A manual install's outcome reaches every manual instance shown while it ran.
  useEffect(() => {
    if (autoCheck) return;
    return manualInstall.subscribe(() => {
      const install = manualInstall.getState();
      if (!install.running) setState(install.state);
    });
  }, [autoCheck]);

  const manualCheck = useCallback(async () => {
    if (manualInstall.getState().running) return;
    setState({ kind: "checking" });
    let update: Update | null;
    try {
      update = await checkForUpdate();
    } catch (e) {
      setState({ kind: "error", message: rejectionText(e) });
      return;
    }
    if (update === null) {
      setState({ kind: "up-to-date" });
      return;
    }
    manualInstall.setState({ running: true, state: { kind: "available", version: update.version } });
    const show = (next: LauncherUpdateState) => manualInstall.setState({ state: next });
    void installLauncherUpdate(update, update.version, show, () => false).then(() =>
      manualInstall.setState({ running: false }),
    );
  }, []);

  const install = manualInstall();
  const installing = !autoCheck && install.running;
  return { state: installing ? install.state : state, installing, manualCheck };
}

/** The whole percentage of a download. */
export function percentOf(progress: number): number {
  return Math.round(progress * 100);
}
