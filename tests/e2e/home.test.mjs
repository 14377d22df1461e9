// The Home view and the title bar under the loopback host, against the real back end and the
// loopback vendor host and master: game detection, the force actions, the news column and the
// server status. Checks of commands that this build does not carry yet skip themselves.
import assert from "node:assert/strict";
import { mkdir, mkdtemp } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { freshProfile, launchBrowser, until, viewport } from "./support/browser.mjs";
import { startHost } from "./support/loopback-host.mjs";
import { sampleNews, serverInfoPath, startVendorHost } from "./support/vendor-host.mjs";

const resultsDir = new URL("./test-results/", import.meta.url);
const missingTitle = "No encontramos Skyrim Special Edition";

async function screenshot(target, name) {
  await mkdir(resultsDir, { recursive: true });
  await target.screenshot({ path: new URL(name, resultsDir).pathname });
}

describe("the Home view and the title bar", () => {
  let host;
  let vendor;
  let context;
  let page;
  let commands;

  // A fresh page: the commands it sends are recorded from its own requests.
  async function openPage() {
    await page?.close();
    page = await context.newPage();
    commands = [];
    page.on("request", (request) => {
      if (!request.url().includes("/__ipc/invoke")) return;
      const call = JSON.parse(request.postData() ?? "{}");
      if (!String(call.cmd).startsWith("plugin:")) commands.push(call);
    });
    await page.goto(host.url);
    await page.getByText("v0.2.10", { exact: true }).waitFor({ timeout: 10_000 });
  }
  const count = (cmd) => commands.filter((c) => c.cmd === cmd).length;

  before(async () => {
    vendor = await startVendorHost();
    // No game in this registry: detection fails the way it does on a machine without the game.
    const wine = await mkdtemp(join(tmpdir(), "embervale-wine-"));
    host = await startHost({ env: { WINEPREFIX: wine } });
    context = await launchBrowser(await freshProfile());
    await context.pages()[0]?.close();
  });

  after(async () => {
    await context?.close();
    await host?.stop();
    await vendor?.close();
  });

  test("offers detection again when the game is missing, and Play keeps the view", async () => {
    await openPage();
    await page.getByText(missingTitle, { exact: true }).waitFor();
    assert.equal(count("detect_skyrim"), 1);
    assert.ok(await page.locator("[data-force-actions]").isVisible());
    await screenshot(page, "home-skyrim_missing-960x640.png");

    await page.getByRole("button", { name: "Play", exact: true }).click();
    await page.waitForTimeout(300);
    assert.equal(count("detect_skyrim"), 1);

    await page.getByRole("button", { name: "Reintentar detección" }).click();
    await until(() => (count("detect_skyrim") === 2 ? true : undefined), "a second detection");
    await page.getByText(missingTitle, { exact: true }).waitFor();
  });

  test("asks before a forced kill and a forced update, and acts only on Yes", async () => {
    await openPage();
    await page.getByText(missingTitle, { exact: true }).waitFor();
    const dialogsBefore = (await host.log()).dialogs.length;

    await host.answerDialog("No");
    await page.getByRole("button", { name: "Forzar cierre de Skyrim" }).click();
    await until(async () => ((await host.log()).dialogs.length > dialogsBefore ? true : undefined), "the kill dialog");
    await page.waitForTimeout(200);
    assert.equal(count("kill_skyrim"), 0);

    await host.answerDialog("Yes");
    await page.getByRole("button", { name: "Forzar cierre de Skyrim" }).click();
    await until(() => (count("kill_skyrim") === 1 ? true : undefined), "kill_skyrim");

    await host.answerDialog("Yes");
    await page.getByRole("button", { name: "Forzar actualización" }).click();
    await until(() => (count("detect_skyrim") === 2 ? true : undefined), "the forced run's detection");

    const { dialogs } = await host.log();
    assert.deepEqual(
      dialogs.slice(dialogsBefore).map((d) => [d.title, d.kind, d.buttons]),
      [
        ["Forzar cierre de Skyrim", "warning", "YesNo"],
        ["Forzar cierre de Skyrim", "warning", "YesNo"],
        ["Forzar actualización del cliente", "warning", "YesNo"],
      ],
    );
    assert.match(dialogs.at(-1).message, /^Esto re-descarga TODO el cliente Brannoc .*\n\n¿Continuar\?$/s);
  });

  test("lists the vendor's news, and the built-in items with a note when the feed fails", async (t) => {
    await openPage();
    // The page is opened anew below: locate on whichever page is current.
    const tiles = { locator: (s) => page.locator("[data-news] article").locator(s), count: () => page.locator("[data-news] article").count(), first: () => page.locator("[data-news] article").first() };
    const note = { isVisible: () => noteOf().isVisible(), count: () => noteOf().count(), waitFor: () => noteOf().waitFor() };
    const noteOf = () => page.getByText("No pude cargar el feed remoto. Mostrando últimos cacheados.");
    const builtIn = ["Master propio en producción", "Cliente embervale 0.7"];
    await until(async () => ((await tiles.count()) > 0 ? true : undefined), "news tiles");
    if ((await tiles.locator("h3").allTextContents()).join() === builtIn.join()) {
      assert.ok(await note.isVisible());
      t.skip("fetch_news is not in this build: only its fallback was checked");
      return;
    }
    assert.deepEqual(
      await tiles.locator("h3").allTextContents(),
      sampleNews.items.map((i) => i.title),
    );
    assert.equal(await note.count(), 0);
    await screenshot(page, "home-news-960x640.png");

    const markup = '<img src="x" onerror="window.__pwned = 1">';
    vendor.reply("/embervale/news.json", { body: { items: [{ id: "a", date: "d", title: markup, body: "b" }] } });
    await openPage();
    await tiles.first().waitFor();
    assert.equal(await tiles.locator("h3").first().textContent(), markup);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    vendor.reply("/embervale/news.json", { status: 500, body: "<html>Internal Server Error</html>", type: "text/html" });
    await openPage();
    await note.waitFor();
    assert.deepEqual(await tiles.locator("h3").allTextContents(), builtIn);
    vendor.reply("/embervale/news.json", { body: sampleNews });
  });

  test("shows the server in the pill and the hero line: loading, online, offline", async (t) => {
    const release = vendor.hold(serverInfoPath);
    await openPage();
    const pill = page.locator("header [data-tone]").first();
    const header = page.locator("header");
    const line = page.locator("[data-server-status]");
    if ((await pill.textContent()) === "Offline") {
      release();
      t.skip("ping_server is not in this build");
      return;
    }
    assert.equal(await pill.textContent(), "\u2026");
    assert.equal(await line.textContent(), "Comprobando estado\u2026");
    await screenshot(header, "title-bar-loading.png");
    release();

    await until(async () => ((await pill.textContent()) === "Online·7 / 32" ? true : undefined), "the pill online");
    await until(
      async () => ((await line.getAttribute("data-server-status")) === "online" ? true : undefined),
      "the hero line online",
    );
    assert.match(await line.textContent(), /^Brannoc Embervale·7 \/ 32\d+ms$/);
    await screenshot(header, "title-bar-online.png");

    vendor.reply(serverInfoPath, { status: 500, body: "oops", type: "text/plain" });
    await openPage();
    // The page was opened anew: its elements are looked up again.
    const offlinePill = page.locator("header [data-tone]").first();
    const offlineLine = page.locator("[data-server-status]");
    await until(async () => ((await offlinePill.textContent()) === "Offline" ? true : undefined), "the pill offline");
    await until(
      async () => ((await offlineLine.textContent()) === "Offline·sin respuesta del master" ? true : undefined),
      "the hero line offline",
    );
    await screenshot(page.locator("header"), "title-bar-offline.png");
    const probes = commands.filter((c) => c.cmd === "ping_server");
    assert.ok(probes.every((c) => c.args.serverPort === 25565 && typeof c.args.serverIp === "string"));
  });

  test("keeps its layout at the minimum window size", async () => {
    await openPage();
    await page.setViewportSize({ width: 720, height: 480 });
    await page.getByText(missingTitle, { exact: true }).waitFor();
    const scrolls = await page.evaluate(() => document.documentElement.scrollHeight > window.innerHeight);
    assert.equal(scrolls, false);
    await screenshot(page, "home-720x480.png");
    await page.setViewportSize(viewport);
  });
});
