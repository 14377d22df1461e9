#!/usr/bin/env node
// The sample's stand-in for the game, shipped as skse64_loader.exe in the sample SKSE archive:
// it plays the game-side client for a minute, posting the player's position ten times a second
// and who is talking once a second to the voice bridge, says what it does, and ends by itself or
// when "Forzar cierre de Skyrim" kills it. It registers its pid under EMBERVALE_SAMPLE_RUN for the
// sample's taskkill.
const { rmSync, writeFileSync } = require("node:fs");
const { join } = require("node:path");

const bridge = "http://127.0.0.1:19999";
const lifetimeMs = 60_000;
const name = "skse64_loader.exe";
const say = (text) => console.log(`[${name} (sample game)] ${text}`);
const pidFile = process.env.EMBERVALE_SAMPLE_RUN ? join(process.env.EMBERVALE_SAMPLE_RUN, `${name}.pid`) : null;

if (pidFile) writeFileSync(pidFile, String(process.pid));
const end = (why, status = 0) => {
  say(why);
  if (pidFile) rmSync(pidFile, { force: true });
  process.exit(status);
};
process.on("SIGTERM", () => end("ended by SIGTERM"));
process.on("SIGINT", () => end("ended by SIGINT"));

async function post(path, body) {
  try {
    const response = await fetch(bridge + path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    await response.arrayBuffer();
    return response.ok ? null : `HTTP ${response.status}`;
  } catch (e) {
    return e.cause?.code ?? e.message;
  }
}

say(`started in ${process.cwd()}, pid ${process.pid}; playing for ${lifetimeMs / 1000} s against ${bridge}`);
const started = Date.now();
let sent = 0;
let lastError = null;
let tick = 0;
// The player walks a circle of 2,000 units round Whiterun's gate; two neighbours take turns talking.
const step = async () => {
  const t = (Date.now() - started) / 1000;
  const yaw = (t / 20) * 2 * Math.PI;
  const error = await post("/pos", {
    x: 2000 * Math.cos(yaw),
    y: 2000 * Math.sin(yaw),
    z: -400,
    yaw: yaw + Math.PI / 2,
  });
  if (error === null) {
    if (lastError !== null || sent === 0) say("the bridge takes positions");
    sent += 1;
  } else if (error !== lastError) {
    say(`the bridge ${sent === 0 ? "does not answer yet" : "stopped answering"} (${error}); trying on`);
  }
  lastError = error;
  if (tick % 10 === 0 && error === null) {
    const talking = Math.floor(tick / 50) % 2 === 0 ? [0x14, 0x1a67d] : [];
    await post("/talking", { formids: talking });
  }
  if (tick % 100 === 0 && tick > 0) say(`${sent} positions sent so far`);
  tick += 1;
  if (Date.now() - started >= lifetimeMs) end(`a minute is up: ${sent} positions sent; exiting`);
};
setInterval(step, 100);
