// The sample's vendor and master host: the loopback vendor host of the browser tests on a free
// port, serving the files of the sample folder's vendor tree by their paths and the launcher's
// release manifest naming the version of the build it runs, for this machine's platform, so no
// update is offered. Every request is appended to the sample's request log.
import { appendFileSync } from "node:fs";
import { readdir, readFile } from "node:fs/promises";
import { join, relative } from "node:path";
import { startVendorHost } from "../../tests/e2e/support/vendor-host.mjs";

export const releaseManifestPath = "/embervale/launcher/latest.json";

const typeOf = (path) =>
  path.endsWith(".json") ? "application/json" : path.endsWith(".zip") ? "application/zip" : "application/octet-stream";

async function* filesUnder(dir) {
  for (const item of await readdir(dir, { withFileTypes: true })) {
    const path = join(dir, item.name);
    if (item.isDirectory()) yield* filesUnder(path);
    else yield path;
  }
}

/** The version that the launcher of the build folder `buildDir` carries: the CMake project's,
 * which the build compiles in. */
export async function launcherVersion(buildDir) {
  const cache = join(buildDir, "CMakeCache.txt");
  const version = /^CMAKE_PROJECT_VERSION:STATIC=(.+)$/m.exec(await readFile(cache, "utf8"))?.[1];
  if (version === undefined) throw new Error(`${cache} names no project version`);
  return version;
}

// The processors the launcher's updater is built for, by Node's name of them, and the name the
// updater gives each in its platform key "linux-<processor>".
const updaterProcessors = { x64: "x86_64", arm64: "aarch64" };

/** The release manifest's platform key under which the launcher's updater on this machine looks. */
export function platformKey() {
  const processor = updaterProcessors[process.arch];
  if (process.platform !== "linux" || processor === undefined) {
    throw new Error(`the launcher's updater has no platform key for ${process.platform} on ${process.arch}`);
  }
  return `linux-${processor}`;
}

/** Starts the host for the sample folder layout `l` and the launcher of the build folder
 * `buildDir`; `log` (default: the request log file) sees each request as a line. */
export async function startSampleServer(
  l,
  buildDir,
  { log = (line) => appendFileSync(l.requestLog, `${line}\n`) } = {},
) {
  const version = await launcherVersion(buildDir);
  const platform = platformKey();
  const host = await startVendorHost({
    port: 0,
    onRequest: (method, path) => log(`${new Date().toISOString()} ${method} ${path}`),
  });
  for await (const file of filesUnder(l.vendor)) {
    const path = `/${relative(l.vendor, file)}`;
    host.reply(path, { raw: await readFile(file), type: typeOf(path) });
  }
  const base = `http://127.0.0.1:${host.port}`;
  host.reply(releaseManifestPath, {
    body: {
      version,
      notes: "La versión que ya tenés.",
      pub_date: "2026-05-10T10:00:00Z",
      platforms: {
        [platform]: { url: `${base}/embervale/launcher/brannoc-embervale-launcher`, signature: "not published" },
      },
    },
  });
  return { ...host, base };
}
