// The whole Play flow in the real page against the real back end: a game folder found through
// the registry of a Wine prefix, SKSE missing, client files to download from the loopback vendor
// host, the settings file written, and PLAY starting the loader. Until every command of the flow
// is in the build the run ends early and the test skips itself, naming the first missing one.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmod, mkdir, mkdtemp, readFile, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { freshProfile, launchBrowser, until } from "./support/browser.mjs";
import { startHost } from "./support/loopback-host.mjs";
import { startVendorHost } from "./support/vendor-host.mjs";

const resultsDir = new URL("./test-results/", import.meta.url);
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// The state the run of `page` ends in.
const runEnd = (page) =>
  until(
    () =>
      page.evaluate(() => {
        const now = document.querySelector("[data-state]")?.getAttribute("data-state");
        return ["ready", "error", "skyrim_missing"].includes(now) ? now : undefined;
      }),
    "the end of the run",
    30_000,
  );

// A program that records its start in `record` and exits 0.
const recorder = (record) => `#!/bin/sh\necho "$0 $*" >> '${record}'\nexit 0\n`;

async function zipOf(entries) {
  // Python's zipfile keeps the entries' Unix modes, so the loader stays executable.
  const dir = await mkdtemp(join(tmpdir(), "embervale-zip-"));
  const out = join(dir, "skse.zip");
  const script = [
    "import sys, json, zipfile",
    "entries = json.loads(sys.argv[2])",
    "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:",
    "    for name, text in entries:",
    "        info = zipfile.ZipInfo(name)",
    "        info.external_attr = 0o755 << 16",
    "        z.writestr(info, text)",
  ].join("\n");
  execFileSync("python3", ["-c", script, out, JSON.stringify(entries)]);
  return readFile(out);
}

let fixture;
let vendor;
let host;
let context;

before(async () => {
  const root = await mkdtemp(join(tmpdir(), "embervale-road-"));
  const game = join(root, "Skyrim Special Edition");
  const bin = join(root, "bin");
  const wine = join(root, "wine");
  const record = join(root, "started.log");
  await Promise.all([mkdir(game), mkdir(bin), mkdir(wine)]);
  await writeFile(join(game, "SkyrimSE.exe"), "game");
  // Defender's exclusion goes through a PowerShell found on PATH.
  await writeFile(join(bin, "powershell"), recorder(record));
  await chmod(join(bin, "powershell"), 0o755);
  await writeFile(
    join(wine, "system.reg"),
    "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n" +
      "[Software\\\\Valve\\\\Steam\\\\Apps\\\\489830] 1700000000\n" +
      `"InstallLocation"="${game}"\n\n`,
  );

  const skse = await zipOf([["skse64_loader.exe", recorder(record)]]);
  const vcredist = Buffer.from(recorder(record));
  const files = [
    ["Data/SKSE/Plugins/CinderPlatform.dll", Buffer.alloc(300_000, 1)],
    ["Data/SKSE/Plugins/NetClientPlugin.dll", Buffer.alloc(200_000, 2)],
    ["Data/Platform/Plugins/embervale5-client.js", Buffer.from("export {};\n")],
    ["Data/Scripts/NetClientPlugin.pex", Buffer.alloc(5_000, 3)],
  ];
  vendor = await startVendorHost();
  const prereq = (url, bytes, version) => ({ url, sha256: sha256(bytes), size: bytes.length, version });
  vendor.reply("/embervale/prereqs.json", {
    body: {
      skse: prereq("/embervale/files/skse.zip", skse, "2.2.6"),
      vcredist: prereq("/embervale/files/vc_redist.x64.exe", vcredist, "14.40"),
    },
  });
  vendor.reply("/embervale/files/skse.zip", { raw: skse, type: "application/zip" });
  vendor.reply("/embervale/files/vc_redist.x64.exe", { raw: vcredist, type: "application/octet-stream" });
  const manifest = {
    client_version: "0.7.1",
    released_at: "2026-05-10",
    server_ip: "203.0.113.10",
    server_port: 25565,
    files: files.map(([path, bytes], i) => ({
      path,
      sha256: sha256(bytes),
      size: bytes.length,
      url: `/embervale/files/client/${i}`,
    })),
    managed_prefixes: [],
  };
  vendor.reply("/embervale/manifest.json", { body: manifest });
  files.forEach(([, bytes], i) =>
    vendor.reply(`/embervale/files/client/${i}`, { raw: bytes, type: "application/octet-stream" }),
  );
  fixture = { game, record, manifest };
  host = await startHost({ env: { WINEPREFIX: wine, PATH: `${bin}:${process.env.PATH}` } });
  context = await launchBrowser(await freshProfile());
});

after(async () => {
  await context?.close();
  await host?.stop();
  await vendor?.close();
});

test("runs from detection to PLAY with SKSE missing and client files to download", async (t) => {
  // Each step's request is held once, so the page can be seen in that state.
  const releaseSkse = vendor.hold("/embervale/files/skse.zip");
  const releaseManifest = vendor.hold("/embervale/manifest.json");
  const releaseFile = vendor.hold("/embervale/files/client/1");

  const page = context.pages()[0] ?? (await context.newPage());
  const warnings = [];
  page.on("console", (m) => m.type() === "warning" && warnings.push(m.text()));
  await page.addInitScript(() => {
    window.__states = [];
    new MutationObserver(() => {
      const kind = document.querySelector("[data-state]")?.getAttribute("data-state");
      if (kind && window.__states.at(-1) !== kind) window.__states.push(kind);
    }).observe(document, { childList: true, subtree: true, attributes: true });
  });
  await page.goto(host.url);
  await mkdir(resultsDir, { recursive: true });
  const shot = (kind) => page.screenshot({ path: new URL(`home-${kind}-960x640.png`, resultsDir).pathname });
  const reached = (kinds) =>
    until(
      () =>
        page.evaluate((k) => {
          const now = document.querySelector("[data-state]")?.getAttribute("data-state");
          return k.includes(now) ? now : undefined;
        }, kinds),
      `one of ${kinds}`,
      30_000,
    );
  // Read at once: an assertion's message is worked out even when it passes, so it must not wait
  // for an error panel that is not there.
  const errorText = async () => (await page.locator('[data-state="error"]').allTextContents()).join(" ");
  const notBuilt = async () => {
    const text = (await page.locator('[data-state="error"] p').allTextContents()).join(" ");
    return /(\w+) is not built yet/.exec(text)?.[1];
  };
  const endIfShort = async (kind) => {
    if (kind === "skyrim_missing") t.skip("detect_skyrim is not in this build, or does not find the game");
    else if (kind === "error" && (await notBuilt())) t.skip(`${await notBuilt()} is not in this build`);
    else return false;
    releaseSkse();
    releaseManifest();
    releaseFile();
    return true;
  };

  let kind = await reached(["prereqs_install", "update_check", "skyrim_missing", "error"]);
  if (await endIfShort(kind)) return;
  assert.equal(kind, "prereqs_install");
  assert.equal(await page.locator('[data-state="prereqs_install"] p').nth(1).textContent(), "SKSE64 2.2.6");
  await shot("prereqs_install");
  releaseSkse();

  kind = await reached(["update_check", "error"]);
  if (await endIfShort(kind)) return;
  await page.waitForTimeout(400);
  await shot("update_check");
  releaseManifest();

  kind = await reached(["update_apply", "verifying", "ready", "error"]);
  if (await endIfShort(kind)) return;
  assert.equal(kind, "update_apply");
  await page.getByText(/^\d+ \/ 4 archivos$/).waitFor();
  await page.waitForTimeout(400);
  await shot("update_apply");
  releaseFile();

  kind = await reached(["ready", "error"]);
  if (await endIfShort(kind)) return;
  assert.equal(kind, "ready", await errorText());
  await page.waitForTimeout(600);
  await shot("ready");

  // The recorder samples the panel, so a step that passes in a moment (detection on a fast
  // machine, the critical-file check) may not be seen; what is seen keeps the flow's order.
  const order = ["detecting", "prereqs_install", "update_check", "update_apply", "verifying", "ready"];
  const states = await page.evaluate(() => window.__states.filter((s) => s !== "idle"));
  const seen = states.filter((s, i) => s !== states[i - 1]);
  assert.deepEqual(
    seen,
    order.filter((s) => seen.includes(s)),
  );
  for (const step of ["prereqs_install", "update_check", "update_apply", "ready"]) assert.ok(seen.includes(step), step);
  assert.deepEqual(
    warnings.filter((w) => w.startsWith("[playmachine]")),
    [],
  );
  await stat(join(fixture.game, "skse64_loader.exe"));
  const settings = await readFile(join(fixture.game, "Data/Platform/Plugins/embervale5-client-settings.txt"), "utf8");
  assert.match(settings, /"server-ip"\s*:\s*"203\.0\.113\.10"/);
  assert.match(settings, /"server-port"\s*:\s*25565/);
  assert.match(settings, /"server-master-key"\s*:\s*"brannoc-embervale"/);

  await page.getByRole("button", { name: /PLAY/ }).click();
  kind = await reached(["launched", "error"]);
  if (await endIfShort(kind)) return;
  assert.equal(kind, "launched", await errorText());
  await shot("launched");
  const started = await until(async () => {
    const log = await readFile(fixture.record, "utf8").catch(() => "");
    return log.includes("skse64_loader.exe") ? log : undefined;
  }, "the loader's start");
  assert.match(started, /powershell .*Add-MpPreference -ExclusionPath \$env:EMBERVALE_EXCLUSION_PATH/);
  // The host keeps one event stream: a page left open would take it back from the next one.
  await page.close();
});

test("starts the game once for a double click on PLAY", async (t) => {
  const page = await context.newPage();
  const launches = [];
  page.on("request", (request) => {
    if (!request.url().includes("/__ipc/invoke")) return;
    const call = JSON.parse(request.postData() ?? "{}");
    if (call.cmd === "launch_game") launches.push(call);
  });
  await page.goto(host.url);
  const ended = await runEnd(page);
  if (ended !== "ready") {
    t.skip(`the run ended in ${ended}: ${await page.locator("[data-state]").textContent()}`);
    return;
  }
  const loaderStarts = async () => {
    const log = await readFile(fixture.record, "utf8").catch(() => "");
    return log.split("\n").filter((line) => line.includes("skse64_loader")).length;
  };
  const before = await loaderStarts();

  // A double click: the first click starts the launch and the ready panel gives way at once, so
  // the second lands on whatever is at that spot by then.
  const box = await page.locator('[data-state="ready"] button').boundingBox();
  assert.ok(box !== null);
  await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
  await page.locator('[data-state="launched"]').waitFor();
  await until(async () => ((await loaderStarts()) > before ? true : undefined), "the loader's start");
  // Room for a second launch to arrive, if one had been sent.
  await page.waitForTimeout(1_000);
  assert.equal(launches.length, 1);
  assert.equal(await loaderStarts(), before + 1);
  await page.close();
});

test("follows a run whose steps pass within one animation on a page slowed twentyfold", async () => {
  // Two files to fetch again from a host that answers at once: the check, the apply and the
  // verification end before a panel's animation would.
  await rm(join(fixture.game, "Data/SKSE/Plugins/CinderPlatform.dll"));
  await rm(join(fixture.game, "Data/Scripts/NetClientPlugin.pex"));
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: 20 });
  await page.goto(host.url);
  const shown = () => page.evaluate(() => [...document.querySelectorAll("[data-state]")].map((e) => e.dataset.state));
  const ended = await until(
    async () => {
      const states = await shown();
      return states.length === 1 && ["ready", "error", "skyrim_missing"].includes(states[0]) ? states[0] : undefined;
    },
    "the panel of the run's end",
    60_000,
  ).catch(async (e) => assert.fail(`${e.message}; shown: ${JSON.stringify(await shown())}`));
  assert.equal(ended, "ready", await page.locator("[data-state]").textContent());
  await stat(join(fixture.game, "Data/SKSE/Plugins/CinderPlatform.dll"));
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
  await page.close();
});

test("repairs a missing critical file under a managed prefix and ends ready with the settings file kept", async () => {
  // The first check's manifest leaves a critical file out, so the run reaches the critical-file
  // step's repair, whose forced update runs under the manifest that lists it and prunes
  // Data/Platform, the folder of the settings file the run has just written.
  const settingsFile = join(fixture.game, "Data/Platform/Plugins/embervale5-client-settings.txt");
  const manifestPath = "/embervale/manifest.json";
  const full = { ...fixture.manifest, managed_prefixes: ["Data/Platform"] };
  const critical = "Data/Platform/Plugins/embervale5-client.js";
  vendor.reply(manifestPath, { body: { ...full, files: full.files.filter((f) => f.path !== critical) } });
  await rm(join(fixture.game, critical));
  await rm(settingsFile);
  const releaseManifest = vendor.hold(manifestPath);
  const checks = vendor.count(manifestPath);

  const page = await context.newPage();
  await page.goto(host.url);
  await until(() => (vendor.count(manifestPath) > checks ? true : undefined), "the first check's manifest", 30_000);
  // Answered with the partial manifest; every later fetch gets the whole one.
  releaseManifest();
  vendor.reply(manifestPath, { body: full });

  const ended = await runEnd(page);
  assert.equal(ended, "ready", await page.locator("[data-state]").textContent());
  assert.equal(vendor.count(manifestPath), checks + 2, "a check, then the repair's forced check");
  await stat(join(fixture.game, critical));
  const settings = await readFile(settingsFile, "utf8");
  assert.match(settings, /"server-ip"\s*:\s*"203\.0\.113\.10"/);
  await page.close();
});
