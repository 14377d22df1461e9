// The launcher's page in headless Chromium, served by the loopback test host with the real
// command handler behind it.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdir, readFile } from "node:fs/promises";
import { after, before, describe, test } from "node:test";
import { freshProfile, launchBrowser, until, viewport } from "./support/browser.mjs";
import { freePort, startHost } from "./support/loopback-host.mjs";

const resultsDir = new URL("./test-results/", import.meta.url);
const environmentKey = "brannoc-embervale:environment";

// Runs before the page's script: keeps a tap on the page's own event stream, so a test can send
// calls over the page's connection (the host serves one stream at a time) and read their replies.
// Its ids start far above the page's own, which the page ignores as not its calls.
function tapEventStream() {
  const NativeEventSource = window.EventSource;
  const waiting = new Map();
  const seen = [];
  window.EventSource = class extends NativeEventSource {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (e) => {
        for (const message of JSON.parse(e.data)) {
          seen.push(message);
          if (message.kind === "reply" && waiting.has(message.id)) waiting.get(message.id)(message);
        }
      });
    }
  };
  let nextId = 1_000_000_000;
  window.__e2e = {
    seen,
    async call(token, cmd, args) {
      const id = nextId++;
      const answered = new Promise((resolve) => waiting.set(id, resolve));
      const response = await fetch(`/__ipc/invoke?token=${token}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ id, cmd, args }),
      });
      if (response.status !== 204) throw new Error(`invoke answered HTTP ${response.status}`);
      const reply = await answered;
      return reply.ok ? { ok: true, value: reply.value } : { ok: false, error: reply.error };
    },
  };
}

async function openPage(context, host) {
  await context.addInitScript(tapEventStream);
  const page = context.pages()[0] ?? (await context.newPage());
  const responses = [];
  page.on("response", (response) => responses.push(response));
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  await page.goto(host.url);
  await page.getByText("v0.2.10", { exact: true }).waitFor({ timeout: 10_000 });
  return { page, responses, errors };
}

describe("the page under the loopback host", () => {
  let host;
  let context;
  let page;
  let responses;
  let errors;
  const call = (cmd, args = {}) => page.evaluate(([t, c, a]) => window.__e2e.call(t, c, a), [host.token, cmd, args]);

  before(async () => {
    host = await startHost();
    context = await launchBrowser(await freshProfile());
    ({ page, responses, errors } = await openPage(context, host));
  });

  after(async () => {
    await context?.close();
    await host?.stop();
  });

  test("loads the embedded page as a module, without a CSP, and takes the token out of the address", async () => {
    assert.equal(new URL(page.url()).hash, "");
    assert.deepEqual(errors, []);

    const html = await (await fetch(`${host.origin}/`)).text();
    const script = /<script type="module" crossorigin src="(\/assets\/[^"]+\.js)"><\/script>/.exec(html);
    const style = /<link rel="stylesheet" crossorigin href="(\/assets\/[^"]+\.css)">/.exec(html);
    assert.ok(script && style, html);
    assert.match(html, /<html lang="en">/);
    assert.match(html, /<meta charset="UTF-8" \/>/);
    assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1.0" \/>/);
    assert.match(html, /<link rel="icon" type="image\/svg\+xml" href="\/favicon.svg" \/>/);
    assert.match(html, /<div id="root"><\/div>/);

    const files = [
      ["/", "text/html"],
      ["/settings", "text/html"],
      [script[1], "text/javascript"],
      [style[1], "text/css"],
      ["/favicon.svg", "image/svg+xml"],
      ["/fonts/Geist-Variable.woff2", "font/woff2"],
      ["/fonts/GeistMono-Variable.woff2", "font/woff2"],
    ];
    for (const [path, type] of files) {
      const response = await fetch(`${host.origin}${path}`);
      assert.equal(response.status, 200, path);
      assert.equal(response.headers.get("content-type")?.split(";")[0], type, path);
      assert.equal(response.headers.get("content-security-policy"), null, path);
    }

    // Everything the browser itself fetched: the page, its files and the event stream.
    assert.ok(responses.some((r) => r.url().includes("/__ipc/stream")));
    for (const response of responses) {
      assert.equal((await response.allHeaders())["content-security-policy"], undefined, response.url());
    }
    const moduleRan = await page.evaluate(async () => {
      // load() answers the faces it loaded; an unknown family would answer none.
      const loaded = async (font) => (await document.fonts.load(font)).map((face) => face.status);
      return {
        module: document.querySelector('script[type="module"][crossorigin]') !== null,
        rendered: document.getElementById("root").childElementCount > 0,
        fonts: [await loaded("13px Geist"), await loaded("11px 'Geist Mono'")],
      };
    });
    assert.deepEqual(moduleRan, { module: true, rendered: true, fonts: [["loaded"], ["loaded"]] });
  });

  test("answers the launcher's commands through the page's connection", async () => {
    const cases = [
      ["voice_bridge_status", {}, { ok: true, value: { running: false, pid: null, log_path: null } }],
      ["plugin:app|version", {}, { ok: true, value: "0.2.10" }],
      ["no_such_command", {}, { ok: false, error: "Command no_such_command not found" }],
      ["Voice_bridge_status", {}, { ok: false, error: "Command Voice_bridge_status not found" }],
      [
        "check_updates",
        {},
        {
          ok: false,
          error:
            "invalid args `installPath` for command `check_updates`: command check_updates missing required key installPath",
        },
      ],
    ];
    for (const [cmd, args, expected] of cases) assert.deepEqual(await call(cmd, args), expected, cmd);
  });

  test("dispatches each of the launcher's 25 commands", async () => {
    // In table order, so the bridge that start_voice_bridge starts is stopped by the next call.
    const names = [
      "detect_skyrim", "fetch_news", "fetch_manifest", "check_updates", "force_check_updates", "kill_skyrim",
      "apply_updates", "write_client_settings", "read_client_settings", "ping_server", "launch_game",
      "start_voice_bridge", "stop_voice_bridge", "voice_bridge_status", "ensure_mumble_installed", "start_mumble",
      "stop_mumble", "mumble_status", "collect_diagnose", "fetch_prereqs", "install_skse", "install_vcredist",
      "add_defender_exclusion", "read_installed_version", "verify_critical_files",
    ];
    const answers = {};
    try {
      for (const name of names) answers[name] = await call(name, {});
    } finally {
      await call("stop_voice_bridge", {});
    }
    for (const name of names) assert.notEqual(answers[name].error, `Command ${name} not found`, name);
    assert.equal(answers.start_voice_bridge.ok, true, answers.start_voice_bridge.error);
    assert.equal(answers.start_voice_bridge.value.running, true);
    assert.deepEqual(answers.stop_voice_bridge, { ok: true, value: { running: false, pid: null, log_path: null } });
    assert.deepEqual(answers.start_mumble, {
      ok: false,
      error: "invalid args `username` for command `start_mumble`: command start_mumble missing required key username",
    });
  });

  test("holds facility calls to the window's permission set and scopes", async () => {
    const cases = [
      [
        "plugin:window|set_title",
        { title: "x" },
        { ok: false, error: "Command plugin:window|set_title not allowed by ACL" },
      ],
      ["plugin:window|create", {}, { ok: false, error: "Command plugin:window|create not allowed by ACL" }],
      ["plugin:fs|read_file", { path: "/etc/passwd" }, { ok: false, error: "forbidden path: /etc/passwd" }],
      [
        "plugin:opener|open_url",
        { url: "file:///etc/passwd" },
        { ok: false, error: "Not allowed to open url file:///etc/passwd" },
      ],
      ["plugin:opener|open_url", { url: "https://example.invalid/a" }, { ok: true, value: null }],
    ];
    for (const [cmd, args, expected] of cases) assert.deepEqual(await call(cmd, args), expected, cmd);
    const { opened } = await host.log();
    assert.deepEqual(opened.at(-1), { via: "opener", target: "https://example.invalid/a" });
    assert.ok(!opened.some((o) => o.target.startsWith("file:")));
  });

  test("carries events and replies on the one stream in the order they were produced", async () => {
    const start = await page.evaluate(() => window.__e2e.seen.length);
    await host.emit("update-progress", { current_file: "a.dll" });
    await call("voice_bridge_status");
    await host.emit("update-progress", { current_file: "done" });
    const order = await until(
      () =>
        page.evaluate((from) => {
          const tail = window.__e2e.seen.slice(from).filter((m) => m.kind === "event" || m.id >= 1_000_000_000);
          return tail.length === 3
            ? tail.map((m) => (m.kind === "event" ? m.payload.current_file : "reply"))
            : undefined;
        }, start),
      "two events and a reply",
    );
    assert.deepEqual(order, ["a.dll", "reply", "done"]);
  });

  test("sends the title bar's window buttons, drag region and the sidebar's links to the shell", async () => {
    const windowOps = async () => (await host.log()).window;
    const opened = async () => (await host.log()).opened;
    const expectOps = async (before, added) =>
      until(async () => {
        const ops = await windowOps();
        return ops.length >= before.length + added.length ? ops.slice(before.length) : undefined;
      }, `window operations ${added}`).then((ops) => assert.deepEqual(ops, added));

    for (const [name, op] of [
      ["Minimize", "minimize"],
      ["Maximize", "toggle_maximize"],
      ["Close", "close"],
    ]) {
      const before = await windowOps();
      await page.getByRole("button", { name, exact: true }).click();
      await expectOps(before, [op]);
    }

    // The header's own padding, then the spacer: both are the drag region.
    const box = await page.locator("header").boundingBox();
    let before = await windowOps();
    await page.mouse.click(box.x + 4, box.y + box.height / 2);
    await expectOps(before, ["start_dragging"]);
    before = await windowOps();
    await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
    const both = await until(async () => {
      const ops = await windowOps();
      return ops.length >= before.length + 2 ? ops.slice(before.length) : undefined;
    }, "a press and a double click on the spacer");
    assert.deepEqual([...both].sort(), ["start_dragging", "toggle_maximize"]);

    before = await windowOps();
    await page.locator("header").getByText("Brannoc Embervale", { exact: true }).click();
    await page.getByText("v0.2.10", { exact: true }).dblclick();
    await call("voice_bridge_status");
    assert.deepEqual(await windowOps(), before);

    // Both links open in a new window: the shell's open takes them, with Ctrl held too, as the
    // shell's own link script would.
    const openedBefore = (await opened()).length;
    await page.getByRole("link", { name: "Discord" }).click();
    await page.getByRole("link", { name: "Help" }).click({ modifiers: ["Control"] });
    const links = await until(async () => {
      const all = await opened();
      return all.length >= openedBefore + 2 ? all.slice(openedBefore) : undefined;
    }, "two opened links");
    assert.deepEqual(
      links.map((l) => l.via),
      ["shell", "shell"],
    );
    assert.ok(links.every((l) => /^https?:\/\//.test(l.target)));
    assert.equal(context.pages().length, 1);
    assert.equal(new URL(page.url()).origin, host.origin);
  });

  test("shows one view at a time and ends on the last of two quick switches", async () => {
    await page.evaluate(() => {
      window.__mostViews = 0;
      new MutationObserver(() => {
        window.__mostViews = Math.max(window.__mostViews, document.querySelectorAll("[data-view]").length);
      }).observe(document.body, { childList: true, subtree: true });
    });
    const home = await page.locator("[data-view]").elementHandle();
    await page.getByRole("button", { name: "Play", exact: true }).click();
    assert.equal(await home.evaluate((node) => node.isConnected), true);

    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("button", { name: "Diagnose", exact: true }).click();
    await page.locator('[data-view="diagnose"]').waitFor();
    await page.waitForTimeout(400);
    const state = await page.evaluate(() => ({
      views: [...document.querySelectorAll("[data-view]")].map((v) => v.getAttribute("data-view")),
      most: window.__mostViews,
    }));
    assert.deepEqual(state, { views: ["diagnose"], most: 1 });
    await page.getByRole("button", { name: "Play", exact: true }).click();
    await page.locator('[data-view="home"]').waitFor();
  });

  test("refuses a launcher command that a page of another origin sends", async () => {
    const fixture = createServer((_request, response) => {
      response.writeHead(200, { "Content-Type": "text/html" });
      response.end("<!doctype html><title>elsewhere</title>");
    });
    await new Promise((resolve) => fixture.listen(0, "127.0.0.1", resolve));
    const elsewhere = await context.newPage();
    try {
      await elsewhere.goto(`http://127.0.0.1:${fixture.address().port}/`);
      const answer = await elsewhere.evaluate(
        async ([origin, token]) => {
          const response = await fetch(`${origin}/__ipc/invoke?token=${token}`, {
            method: "POST",
            body: JSON.stringify({ id: 1, cmd: "detect_skyrim", args: {} }),
          });
          return { status: response.status, body: await response.json() };
        },
        [host.origin, host.token],
      );
      assert.equal(answer.status, 403);
      assert.equal(answer.body.ok, false);
      assert.equal(answer.body.error, "Command detect_skyrim not allowed by ACL");
    } finally {
      await elsewhere.close();
      fixture.closeAllConnections();
      await new Promise((resolve) => fixture.close(resolve));
    }
    assert.deepEqual(await call("voice_bridge_status"), {
      ok: true,
      value: { running: false, pid: null, log_path: null },
    });
  });

  test("lays the frame out at the window's size", async () => {
    // No vendor answers the update check here: its error strip is dismissed before measuring.
    await page.getByRole("button", { name: "Cerrar" }).click({ timeout: 10_000 });
    await page.locator("[data-launcher-update]").waitFor({ state: "detached" });
    await mkdir(resultsDir, { recursive: true });
    const path = new URL("page-960x640.png", resultsDir);
    const png = await page.screenshot({ path: path.pathname });
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [viewport.width, viewport.height]);
    assert.ok((await readFile(path)).length > 0);

    const layout = await page.evaluate(() => {
      const rect = (selector) => document.querySelector(selector).getBoundingClientRect();
      return {
        titleBar: rect("header").height,
        sidebar: rect("aside").width,
        main: [rect("main").width, rect("main").height],
        scrolls: document.documentElement.scrollHeight > window.innerHeight,
      };
    });
    assert.deepEqual(layout, { titleBar: 44, sidebar: 72, main: [960 - 72, 640 - 44], scrolls: false });
  });
});

describe("restarts", () => {
  test("local storage survives a restart of the host and the browser", async () => {
    const port = await freePort();
    const profile = await freshProfile();

    const first = await startHost({ port });
    let context = await launchBrowser(profile);
    try {
      const { page } = await openPage(context, first);
      await page.evaluate((key) => localStorage.setItem(key, "test"), environmentKey);
    } finally {
      await context.close();
    }
    assert.equal(await first.close(), 0);

    const second = await startHost({ port, dataHome: first.dataHome });
    context = await launchBrowser(profile);
    try {
      assert.notEqual(second.token, first.token);
      const { page } = await openPage(context, second);
      assert.equal(await page.evaluate((key) => localStorage.getItem(key), environmentKey), "test");
    } finally {
      await context.close();
      await second.stop();
    }
  });
});
