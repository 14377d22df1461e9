// scripts/run's sample environment: makes or reuses the sample folder, starts the sample vendor
// and master host and murmurd, then the launcher against them with every folder it writes in the
// sample folder. Closing the window or Ctrl-C ends the launcher, its voice bridge, the stand-in
// game, murmurd and the host, each by its pid; a Ctrl-C before the launcher is up ends what has
// started so far.
// Usage: node scripts/sample/run.mjs <launcher executable> [its arguments...]
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { ensureSample, launcherEnv } from "./folder.mjs";
import { startMurmur } from "./murmur.mjs";
import { commandOf, descendants, processInfo, stillRuns } from "./processes.mjs";
import { startSampleServer } from "./server.mjs";

const [launcherArg, ...launcherArgs] = process.argv.slice(2);
if (!launcherArg) {
  console.error("usage: node scripts/sample/run.mjs <launcher executable> [arguments...]");
  process.exit(2);
}
const launcherPath = resolve(launcherArg);
// <build>/launcher/<launcher>: the build folder holds its version and the certificate it pins.
const buildDir = dirname(dirname(launcherPath));
const repo = resolve(dirname(new URL(import.meta.url).pathname), "../..");
const root = join(repo, "build", "sample");
const shown = relative(process.cwd(), root) || ".";
const say = (text) => console.log(`sample: ${text}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// SIGTERM, and SIGKILL after five seconds.
async function end(p, label) {
  const signal = (name) => {
    try {
      process.kill(p.pid, name);
    } catch {
      // ended meanwhile
    }
  };
  if (!stillRuns(p)) return;
  signal("SIGTERM");
  for (let i = 0; i < 50 && stillRuns(p); i++) await sleep(100);
  if (stillRuns(p)) signal("SIGKILL");
  while (stillRuns(p)) await sleep(50);
  say(`ended ${label} (pid ${p.pid})`);
}

// The launcher in its own process group, so that Ctrl-C reaches this script, which ends the
// launcher in order. What it starts (its voice bridge) is noted while it runs, to be ended by pid.
function startLauncher(l, server, murmur) {
  const child = spawn(launcherPath, launcherArgs, {
    cwd: root,
    stdio: "inherit",
    detached: true,
    env: { ...process.env, ...launcherEnv(l, { vendorPort: server.port, voicePort: murmur.port }) },
  });
  const exited = new Promise((resolve) => {
    child.once("exit", (code, signal) => resolve(code ?? signal));
    child.once("error", (e) => {
      console.error(`sample: the launcher did not start: ${e.message}`);
      resolve(1);
    });
  });
  say(`launcher pid ${child.pid}; close its window or press Ctrl-C to end everything`);

  const seen = new Map();
  const note = () => {
    for (const p of descendants(child.pid)) if (!seen.has(p.pid)) seen.set(p.pid, { ...p, label: commandOf(p.pid) });
  };
  const watch = setInterval(note, 500);

  // The stand-in game outlives the launcher, which never ends it; its pid file covers a game
  // started after the last look at the launcher's children.
  const game = () => {
    try {
      const pid = Number(readFileSync(join(l.run, "skse64_loader.exe.pid"), "utf8"));
      const p = processInfo(pid);
      return p !== null && commandOf(pid) === "skse64_loader.exe" ? p : null;
    } catch {
      return null;
    }
  };

  return {
    exited,
    /** Ends the launcher, then what it started; resolves with its exit code or signal. */
    async end(why) {
      clearInterval(watch);
      const launcherSeen = processInfo(child.pid);
      if (child.exitCode === null && child.signalCode === null && launcherSeen !== null) {
        note();
        say(`${why}: ending the launcher`);
        await end(launcherSeen, "the launcher");
      }
      const status = await exited;
      for (const p of seen.values()) await end(p, p.label);
      const g = game();
      if (g !== null) await end(g, "the stand-in game");
      return status;
    },
  };
}

// What has started so far; endAll ends it, last started first. The handlers are in place before
// anything starts, and the start-up stops at its next step once they ran.
const starting = new AbortController();
const run = { server: null, murmur: null, launcher: null };
let ending = null;

function endAll(why, failed = false) {
  ending ??= (async () => {
    starting.abort(new Error(why));
    await startup;
    if (run.launcher === null) say(`${why}: ending what has started`);
    const status = run.launcher === null ? null : await run.launcher.end(why);
    if (run.murmur !== null) {
      await run.murmur.stop();
      say(`ended murmurd (pid ${run.murmur.pid})`);
    }
    if (run.server !== null) {
      await run.server.close();
      say("ended the vendor and master host");
    }
    say("nothing of the run is left running");
    process.exit(failed ? 1 : typeof status === "number" ? status : 0);
  })();
}
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(signal, () => endAll(signal));

async function start() {
  const l = await ensureSample(root);
  starting.signal.throwIfAborted();
  say(`folder ${shown} (${l.made ? "made afresh" : "reused"}; delete it to start from scratch)`);
  run.server = await startSampleServer(l, buildDir);
  say(`vendor and master host ${run.server.base}, its requests in ${join(shown, "requests.log")}`);
  starting.signal.throwIfAborted();
  run.murmur = await startMurmur(join(root, "murmur"), join(buildDir, "test-voice-server"), {
    signal: starting.signal,
  });
  say(`voice server murmurd on 127.0.0.1:${run.murmur.port} (pid ${run.murmur.pid})`);
  starting.signal.throwIfAborted();
  run.launcher = startLauncher(l, run.server, run.murmur);
  run.launcher.exited.then(() => endAll("the launcher ended"));
}

const startup = start().catch((e) => {
  if (starting.signal.aborted) return;
  console.error(`sample: ${e.message}`);
  endAll("the start failed", true);
});
