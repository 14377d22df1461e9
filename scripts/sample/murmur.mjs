// The sample's voice server: murmurd on a free loopback port in a folder of its own, serving the
// certificate that the test builds pin; its log goes to murmurd.out there.
import { spawn } from "node:child_process";
import { openSync } from "node:fs";
import { mkdir, writeFile } from "node:fs/promises";
import { connect } from "node:net";
import { join } from "node:path";
import { freePort } from "../../tests/e2e/support/loopback-host.mjs";

const accepts = (port) =>
  new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.end();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });

/** Starts murmurd in `dir` with the certificate and key of `certDir` (cert.pem, key.pem); it is
 * ended by `stop()`, by its pid. When `signal` aborts before murmurd accepts connections, it is
 * ended at once and the start rejects with the signal's reason. */
export async function startMurmur(dir, certDir, { timeoutMs = 30_000, signal } = {}) {
  await mkdir(dir, { recursive: true });
  const port = await freePort();
  const ini = join(dir, "murmur.ini");
  await writeFile(
    ini,
    [
      "host=127.0.0.1",
      `port=${port}`,
      `database=${join(dir, "murmur.sqlite")}`,
      `sslCert=${join(certDir, "cert.pem")}`,
      `sslKey=${join(certDir, "key.pem")}`,
      "bandwidth=96000",
      "users=10",
      "welcometext=",
      "kdfiterations=1000",
      "bonjour=false",
      // Word characters and the usual punctuation, as the players' names use (the ini format
      // escapes each backslash).
      String.raw`username=[-=\\w\\[\\]\\{\\}\\(\\)\\@\\|\\.]+`,
      // As root it would switch to its own system user, who cannot write this folder.
      ...(process.getuid?.() === 0 ? ["uname=root"] : []),
      "",
    ].join("\n"),
  );
  const out = openSync(join(dir, "murmurd.out"), "a");
  const child = spawn("/usr/sbin/murmurd", ["-fg", "-ini", ini], { stdio: ["ignore", out, out], detached: true });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      const late = setTimeout(() => child.kill("SIGKILL"), 5_000);
      await exited;
      clearTimeout(late);
    }
  };
  const deadline = Date.now() + timeoutMs;
  while (!(await accepts(port))) {
    if (signal?.aborted) {
      await stop();
      throw signal.reason;
    }
    if (child.exitCode !== null || Date.now() > deadline) {
      await stop();
      throw new Error(`murmurd did not start; see ${join(dir, "murmurd.out")}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return { port, pid: child.pid, stop };
}
