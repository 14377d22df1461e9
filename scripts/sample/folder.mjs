// The sample environment on disk: a client release and its prerequisites as the vendor host
// serves them, a Wine-style registry prefix whose Steam entry names a sample game folder, and the
// folders the launcher writes to. Made when missing (or left half made), reused otherwise.
import { execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import { copyFile, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { sampleNews, serverInfoPath } from "../../tests/e2e/support/vendor-host.mjs";

const here = dirname(new URL(import.meta.url).pathname);
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

/** Where everything lives under the sample folder `root`. */
export function layout(root) {
  return {
    root,
    vendor: join(root, "vendor"), // the vendor host's files, by URL path
    game: join(root, "Skyrim Special Edition"),
    wine: join(root, "wine"),
    bin: join(root, "bin"), // the stand-in system tools, first on PATH
    localData: join(root, "localappdata"), // LOCALAPPDATA: the launcher's local data, in <identifier>/
    data: join(root, "data"), // XDG_DATA_HOME: what GTK and the web view's helpers keep there
    run: join(root, "run"), // pid files of the stand-in game
    requestLog: join(root, "requests.log"),
  };
}

// The four files the Play flow checks before PLAY, then the rest of the client: about 30 files,
// a few MiB in all.
const clientFiles = [
  ["Data/SKSE/Plugins/CinderPlatform.dll", 900_000],
  ["Data/SKSE/Plugins/NetClientPlugin.dll", 600_000],
  ["Data/Platform/Plugins/embervale5-client.js", 180_000],
  ["Data/Scripts/NetClientPlugin.pex", 40_000],
  ["Data/SKSE/Plugins/CinderPlatform.ini", 600],
  ["Data/SKSE/Plugins/NetClientPlugin.toml", 900],
  ["Data/Platform/Plugins/embervale5-ui.js", 120_000],
  ["Data/Platform/Plugins/embervale5-chat.js", 60_000],
  ["Data/Platform/Plugins/embervale5-voice.js", 45_000],
  ["Data/Platform/Distribution/package.json", 700],
  ["Data/Platform/Distribution/runtime.js", 350_000],
  ["Data/Platform/UI/index.html", 4_000],
  ["Data/Platform/UI/main.css", 30_000],
  ["Data/Platform/UI/main.js", 250_000],
  ["Data/Platform/UI/fonts/cinzel.woff2", 48_000],
  ["Data/Platform/UI/images/banner.png", 160_000],
  ["Data/Platform/UI/images/logo.png", 24_000],
  ["Data/Platform/Assets/names.json", 12_000],
  ["Data/Platform/Assets/factions.json", 8_000],
  ["Data/Scripts/EmbervaleQuest.pex", 14_000],
  ["Data/Scripts/EmbervaleActor.pex", 11_000],
  ["Data/Scripts/EmbervaleMenu.pex", 9_000],
  ["Data/Scripts/EmbervaleSync.pex", 16_000],
  ["Data/Interface/embervale_hud.swf", 90_000],
  ["Data/Interface/embervale_chat.swf", 70_000],
  ["Data/Interface/Translations/embervale_spanish.txt", 6_000],
  ["Data/Interface/Translations/embervale_english.txt", 6_000],
  ["Data/Meshes/embervale/banner.nif", 110_000],
  ["Data/Textures/embervale/banner.dds", 350_000],
  ["Data/Embervale.esp", 75_000],
];
// The folder the client release owns: what it does not list there is pruned.
const managedPrefix = "Data/Platform";
// A file of an earlier client release, left in the game folder for the first apply to prune.
export const orphan = "Data/Platform/Plugins/embervale4-client.js";

async function put(path, bytes, mode) {
  await mkdir(dirname(path), { recursive: true });
  await writeFile(path, bytes, mode === undefined ? {} : { mode });
}

/** A ZIP archive of `entries` ([name, text, mode]); Python's zipfile keeps the Unix modes. */
function zipOf(out, entries) {
  const script = [
    "import sys, json, zipfile",
    "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:",
    "    for name, text, mode in json.loads(sys.argv[2]):",
    "        info = zipfile.ZipInfo(name)",
    "        info.external_attr = (0o100000 | mode) << 16",
    "        info.compress_type = zipfile.ZIP_DEFLATED",
    "        z.writestr(info, text)",
  ].join("\n");
  execFileSync("python3", ["-c", script, out, JSON.stringify(entries)]);
}

async function makeRelease(l) {
  const files = [];
  for (const [path, size] of clientFiles) {
    const bytes = randomBytes(size);
    const url = `/embervale/files/client/${path}`;
    await put(join(l.vendor, url), bytes);
    files.push({ path, sha256: sha256(bytes), size, url });
  }
  const manifest = {
    client_version: "0.7.1",
    released_at: "2026-05-10",
    server_ip: "203.0.113.10",
    server_port: 25565,
    files,
    managed_prefixes: [managedPrefix],
  };
  await put(join(l.vendor, "embervale/manifest.json"), JSON.stringify(manifest, null, 2));

  // SKSE: the loader is our stand-in game, beside two libraries of filler.
  const game = await readFile(join(here, "game.cjs"), "utf8");
  const skse = join(l.vendor, "embervale/files/skse64_2_02_06.zip");
  await mkdir(dirname(skse), { recursive: true });
  zipOf(skse, [
    ["skse64_loader.exe", game, 0o755],
    ["skse64_1_6_1170.dll", randomBytes(30_000).toString("base64"), 0o644],
    ["skse64_steam_loader.dll", randomBytes(10_000).toString("base64"), 0o644],
  ]);
  const vcredist = '#!/bin/sh\necho "vc_redist.x64.exe (sample) $*: nothing to install here"\n';
  await put(join(l.vendor, "embervale/files/vc_redist.x64.exe"), vcredist);
  const entry = async (url, version) => {
    const bytes = await readFile(join(l.vendor, url));
    return { url, sha256: sha256(bytes), size: bytes.length, version };
  };
  const prereqs = {
    skse: await entry("/embervale/files/skse64_2_02_06.zip", "2.2.6"),
    vcredist: await entry("/embervale/files/vc_redist.x64.exe", "14.40"),
  };
  await put(join(l.vendor, "embervale/prereqs.json"), JSON.stringify(prereqs, null, 2));
  await put(join(l.vendor, "embervale/news.json"), JSON.stringify(sampleNews, null, 2));
  const status = { name: "Brannoc Embervale", maxPlayers: 32, online: 5 };
  await put(join(l.vendor, serverInfoPath), JSON.stringify(status));
}

async function makeGameAndPrefix(l) {
  await put(join(l.game, "SkyrimSE.exe"), "sample game executable\n");
  await put(join(l.game, orphan), "// client of an earlier release\n");
  await put(
    join(l.wine, "system.reg"),
    "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n" +
      "[Software\\\\Valve\\\\Steam\\\\Apps\\\\489830] 1700000000\n" +
      `"InstallLocation"="${l.game.replaceAll("\\", "\\\\").replaceAll('"', '\\"')}"\n\n`,
  );
  await put(
    join(l.wine, "user.reg"),
    "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21\n\n#arch=win64\n\n",
  );
}

/** Makes the sample folder `root` unless it is complete; answers its layout and whether it was made. */
export async function ensureSample(root) {
  const l = layout(root);
  const complete = join(root, ".complete");
  let made = false;
  if (!existsSync(complete)) {
    await rm(root, { recursive: true, force: true });
    await makeRelease(l);
    await makeGameAndPrefix(l);
    await writeFile(complete, "");
    made = true;
  }
  await Promise.all([
    mkdir(l.data, { recursive: true }),
    mkdir(l.run, { recursive: true }),
    mkdir(l.bin, { recursive: true }),
  ]);
  // The stand-in tools follow the sources on every start.
  await copyFile(join(here, "taskkill"), join(l.bin, "taskkill"));
  return { ...l, made };
}

/** The launcher's environment against the sample: hosts on loopback, every folder it writes in
 * the sample folder, the stand-in tools first on PATH. */
export function launcherEnv(l, { vendorPort, voicePort }) {
  const base = `http://127.0.0.1:${vendorPort}`;
  return {
    EMBERVALE_TEST_VENDOR_BASE_URL: base,
    EMBERVALE_TEST_MASTER_BASE_URL: base,
    EMBERVALE_TEST_UPDATE_ENDPOINT: `${base}/embervale/launcher/latest.json`,
    EMBERVALE_TEST_VOICE_SERVER_PORT: String(voicePort),
    EMBERVALE_TEST_SHM_TAG: `sample-${process.pid}`,
    EMBERVALE_SAMPLE_RUN: l.run,
    WINEPREFIX: l.wine,
    LOCALAPPDATA: l.localData,
    APPDATA: join(l.root, "appdata"),
    XDG_DATA_HOME: l.data,
    XDG_CONFIG_HOME: join(l.root, "config"),
    XDG_CACHE_HOME: join(l.root, "cache"),
    XDG_STATE_HOME: join(l.root, "state"),
    PATH: `${l.bin}:${process.env.PATH}`,
  };
}
