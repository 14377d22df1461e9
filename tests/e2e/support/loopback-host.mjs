// Starts the loopback test host (the executable named by EMBERVALE_TEST_HOST), reads the page
// address it prints, and drives its /__test control endpoints.
import { spawn } from "node:child_process";
import { mkdtemp } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const startTimeoutMs = 30_000;
const exitTimeoutMs = 15_000;

export function hostExecutable() {
  const exe = process.env.EMBERVALE_TEST_HOST;
  if (!exe) throw new Error("set EMBERVALE_TEST_HOST to the loopback test host executable");
  return exe;
}

/** A port that was free a moment ago, for a host that must come back on the same origin. */
export async function freePort() {
  const server = createServer();
  await new Promise((resolve, reject) => server.listen(0, "127.0.0.1", resolve).on("error", reject));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/** Starts a host; `dataHome` is its local-data root (a fresh folder when absent), `env` adds to
 * its environment, `executable` is a copy of the host to run instead of EMBERVALE_TEST_HOST itself. */
export async function startHost({ port, dataHome, env = {}, executable } = {}) {
  const home = dataHome ?? (await mkdtemp(join(tmpdir(), "embervale-host-")));
  const args = port === undefined ? [] : ["--port", String(port)];
  const child = spawn(executable ?? hostExecutable(), args, {
    stdio: ["ignore", "pipe", "pipe"],
    // A bridge the host starts uses block names of this run only.
    env: { ...process.env, XDG_DATA_HOME: home, EMBERVALE_TEST_SHM_TAG: `e2e-${process.pid}`, ...env },
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(code ?? signal)));

  const firstLine = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(
      () => reject(new Error(`test host printed no address in ${startTimeoutMs} ms\n${stderr}`)),
      startTimeoutMs,
    );
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    exited.then((code) => reject(new Error(`test host ended (${code}) before printing its address\n${stderr}`)));
  });
  const match = /^http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]+)$/.exec(firstLine);
  if (match === null) {
    child.kill("SIGKILL");
    throw new Error(`unexpected first line from the test host: ${firstLine}`);
  }
  const origin = `http://127.0.0.1:${match[1]}`;
  const token = match[2];

  async function control(method, path, body) {
    const response = await fetch(`${origin}/__test/${path}?token=${token}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`/__test/${path} answered HTTP ${response.status}`);
    return response.status === 204 ? null : response.json();
  }

  return {
    url: firstLine,
    pid: child.pid,
    origin,
    port: Number(match[1]),
    token,
    dataHome: home,
    stderr: () => stderr,
    log: () => control("GET", "log"),
    emit: (event, payload) => control("POST", "emit", { event, payload }),
    /** Answers the oldest open dialog, or the next one to open. */
    answerDialog: (answer) => control("POST", "dialog", { answer }),
    /** The window-destroyed path; resolves with the exit status. */
    async close() {
      if (child.exitCode !== null) return child.exitCode;
      await control("POST", "close", {});
      return waitForExit();
    },
    /** Ends the host if a test left it running: through the window-destroyed path, so a voice
     * bridge it started ends with it, and by force if that fails. */
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      try {
        await control("POST", "close", {});
        await waitForExit();
      } catch {
        child.kill("SIGKILL");
        await exited;
      }
    },
  };

  async function waitForExit() {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`test host did not exit within ${exitTimeoutMs} ms`)), exitTimeoutMs);
    });
    try {
      return await Promise.race([exited, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }
}
