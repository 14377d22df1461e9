// The sample environment of scripts/run under the loopback host: the sample release, registry
// prefix, vendor and master host and murmurd, the page in headless Chromium taking the whole road
// from detection to "ready" and PLAY, the stand-in game talking to the voice bridge, and nothing
// of the run left afterwards, its temporary folders included.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdir, mkdtemp, readFile, rm, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { ensureSample, launcherEnv, orphan } from "../../scripts/sample/folder.mjs";
import { startMurmur } from "../../scripts/sample/murmur.mjs";
import { descendants, processInfo, stillRuns } from "../../scripts/sample/processes.mjs";
import { releaseManifestPath, startSampleServer } from "../../scripts/sample/server.mjs";
import { freshProfile, launchBrowser, until } from "./support/browser.mjs";
import { hostExecutable, startHost } from "./support/loopback-host.mjs";
import { serverInfoPath } from "./support/vendor-host.mjs";

const resultsDir = new URL("./test-results/", import.meta.url);
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const bridge = "http://127.0.0.1:19999";
const gamePidFile = () => join(sample.run, "skse64_loader.exe.pid");

let sample;
let profile;
let server;
let murmur;
let host;
let context;
let page;
// Every process of the run, as first seen, to be found ended at the close.
const processes = [];

before(async () => {
  // <build>/launcher/embervale-test-host -> <build>: its version and the certificate it pins.
  const buildDir = dirname(dirname(hostExecutable()));
  sample = await ensureSample(await mkdtemp(join(tmpdir(), "embervale-sample-")));
  server = await startSampleServer(sample, buildDir);
  murmur = await startMurmur(join(sample.root, "murmur"), join(buildDir, "test-voice-server"));
  host = await startHost({
    dataHome: sample.data,
    env: launcherEnv(sample, { vendorPort: server.port, voicePort: murmur.port }),
  });
  processes.push(processInfo(host.pid), processInfo(murmur.pid));
  profile = await freshProfile();
  context = await launchBrowser(profile);
  page = context.pages()[0] ?? (await context.newPage());
});

after(async () => {
  await context?.close();
  await host?.stop();
  await murmur?.stop();
  await server?.close();
  for (const dir of [sample?.root, profile]) if (dir) await rm(dir, { recursive: true, force: true, maxRetries: 3 });
});

const stateNow = () => page.evaluate(() => document.querySelector("[data-state]")?.getAttribute("data-state"));
async function reach(kind, timeoutMs) {
  const now = await until(
    async () => {
      const s = await stateNow();
      return s === kind || s === "error" || s === "skyrim_missing" ? s : undefined;
    },
    `the state ${kind}`,
    timeoutMs,
  );
  const text = await page.locator("[data-state]").first().textContent();
  assert.equal(now, kind, text);
}

async function getJson(path) {
  try {
    const response = await fetch(bridge + path);
    return response.ok ? await response.json() : undefined;
  } catch {
    return undefined;
  }
}

test("the sample release is installed from scratch up to ready, with every sample host asked", async () => {
  await page.goto(host.url);
  await reach("ready", 90_000);
  await mkdir(resultsDir, { recursive: true });
  await page.screenshot({ path: new URL("sample-ready-960x640.png", resultsDir).pathname });

  const manifest = JSON.parse(await readFile(join(sample.vendor, "embervale/manifest.json"), "utf8"));
  assert.ok(manifest.files.length >= 30);
  const wrong = [];
  for (const file of manifest.files) {
    const bytes = await readFile(join(sample.game, file.path)).catch(() => null);
    if (bytes === null || sha256(bytes) !== file.sha256) wrong.push(file.path);
  }
  assert.deepEqual(wrong, [], "files missing or with another digest");
  const installed = JSON.parse(await readFile(join(sample.game, "Data/Platform/embervale-installed.json"), "utf8"));
  assert.deepEqual(installed.files, manifest.files);
  const settings = await readFile(join(sample.game, "Data/Platform/Plugins/embervale5-client-settings.txt"), "utf8");
  assert.match(settings, /"server-ip"\s*:\s*"203\.0\.113\.10"/);
  await stat(join(sample.game, "skse64_loader.exe"));
  await assert.rejects(stat(join(sample.game, orphan)), { code: "ENOENT" });

  const asked = [
    "/embervale/manifest.json",
    "/embervale/prereqs.json",
    "/embervale/news.json",
    serverInfoPath,
    releaseManifestPath,
  ];
  const unasked = async () => {
    const log = await readFile(sample.requestLog, "utf8");
    return asked.filter((path) => !log.includes(` GET ${path}\n`));
  };
  await until(async () => ((await unasked()).length === 0 ? true : undefined), "the requests", 10_000).catch(() => {});
  assert.deepEqual(await unasked(), []);
  // The release manifest names this build's version under this machine's platform key: the
  // update check, long answered by now, offers nothing and reports no error.
  assert.deepEqual(await page.locator("[data-launcher-update]").allTextContents(), []);
});

test("PLAY connects the voice bridge to murmurd and the stand-in game's positions reach it", async () => {
  await page.getByRole("button", { name: /PLAY/ }).click();
  await reach("launched", 30_000);

  const health = await until(
    async () => {
      const h = await getJson("/health");
      return h?.bridge === "ok" && h.last_pos_age_ms !== null && h.last_talking_age_ms !== null ? h : undefined;
    },
    "positions and talking states at the bridge",
    20_000,
  );
  assert.ok(health.last_pos_age_ms < 5_000, JSON.stringify(health));
  await until(
    async () => ((await getJson("/audio/diag"))?.mumble_connected ? true : undefined),
    "the voice server",
    20_000,
  );
  const game = processInfo(Number(await readFile(gamePidFile(), "utf8")));
  assert.notEqual(game, null, "the stand-in game runs");
  processes.push(game, ...descendants(host.pid));
  await page.screenshot({ path: new URL("sample-launched-960x640.png", resultsDir).pathname });

  // "Forzar cierre de Skyrim" ends the stand-in game through the sample's taskkill.
  await host.answerDialog("Yes");
  await page.getByRole("button", { name: "Forzar cierre de Skyrim" }).click();
  await page.getByText(/^Cerrado: /).waitFor();
  assert.equal(
    await page
      .getByText(/^Cerrado: /)
      .locator("span")
      .textContent(),
    "skse64_loader.exe",
  );
  await until(() => (stillRuns(game) ? undefined : true), "the stand-in game's end");
  await assert.rejects(stat(gamePidFile()), { code: "ENOENT" });
});

test("closing the launcher and the sample servers leaves no process of the run", async () => {
  processes.push(...descendants(host.pid));
  assert.ok(processes.length >= 4, "the host, murmurd, the game and the bridge were seen");
  assert.equal(await host.close(), 0);
  await murmur.stop();
  await server.close();
  await until(
    () => (processes.some(stillRuns) ? undefined : true),
    `the end of ${processes.filter(stillRuns).map((p) => `${p.name} ${p.pid}`)}`,
  );
});
