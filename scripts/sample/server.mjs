// The sample's vendor and master host: the loopback vendor host of the browser tests on a free
// port, serving the files of the sample folder's vendor tree by their paths and the launcher's
// release manifest naming the version of this checkout, so no update is offered. Every request
// is appended to the sample's request log.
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

/** The launcher's version: the page's package carries the project's. */
export async function launcherVersion() {
  const url = new URL("../../launcher/frontend/package.json", import.meta.url);
  return JSON.parse(await readFile(url, "utf8")).version;
}

/** Starts the host for the sample folder layout `l`; `log` (default: the request log file) sees
 * each request as a line. */
export async function startSampleServer(l, { log = (line) => appendFileSync(l.requestLog, `${line}\n`) } = {}) {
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
      version: await launcherVersion(),
      notes: "La versión que ya tenés.",
      pub_date: "2026-05-10T10:00:00Z",
      platforms: {
        "linux-x86_64": { url: `${base}/embervale/launcher/brannoc-embervale-launcher`, signature: "not published" },
      },
    },
  });
  return { ...host, base };
}
