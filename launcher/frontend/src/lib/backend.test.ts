import { afterEach, describe, expect, it, vi } from "vitest";
import {
  BackendError,
  createBackend,
  loopbackTransport,
  nativeTransport,
  rejectionText,
  type DownloadEvent,
  type LoopbackHost,
} from "./backend";
import { fakeShell, type SentCall } from "../test/fake-shell";

const event = (name: string, payload: unknown) => ({ kind: "event", event: name, payload });

async function listening(shell: ReturnType<typeof fakeShell>, name: string, log: unknown[]) {
  const pending = shell.backend.listen(name, ({ payload }) => log.push(payload));
  shell.batch(shell.resolve("plugin:event|listen", 1));
  return pending;
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("calls", () => {
  it("sends each call once with a fresh id, its arguments or its bytes", () => {
    const shell = fakeShell();
    const buffer = new Uint8Array([9, 8, 7, 6]).buffer;
    const cases: Array<{ args: unknown; sent: Partial<SentCall> }> = [
      { args: undefined, sent: { args: {} } },
      { args: { installPath: "C:\\Games" }, sent: { args: { installPath: "C:\\Games" } } },
      { args: [1, "two"], sent: { args: [1, "two"] } },
      { args: new Uint8Array([1, 2, 255]), sent: { bytes: [1, 2, 255] } },
      { args: buffer, sent: { bytes: [9, 8, 7, 6] } },
      { args: new Uint8Array(buffer, 1, 2), sent: { bytes: [8, 7] } },
    ];
    for (const c of cases) void shell.untyped("detect_skyrim", c.args);
    expect(shell.sent.map((c) => c.id)).toEqual([1, 2, 3, 4, 5, 6]);
    shell.sent.forEach((call, i) => {
      expect(call).toEqual({ id: i + 1, cmd: "detect_skyrim", ...cases[i]!.sent });
    });
  });

  it("resolves with the reply's value and rejects with the back end's exact text", async () => {
    const shell = fakeShell();
    const ok = shell.backend.invoke("voice_bridge_status");
    const refused = shell.untyped("Detect_skyrim").catch((e: unknown) => e);
    const text = "skyrim not detected — install Skyrim Special Edition via Steam first";
    const failed = shell.backend.invoke("detect_skyrim").catch((e: unknown) => e);
    shell.batch(
      { kind: "reply", id: 2, ok: false, error: "Command Detect_skyrim not found" },
      { kind: "reply", id: 1, ok: true, value: { running: false, pid: null, log_path: null } },
      { kind: "reply", id: 3, ok: false, error: text },
    );
    await expect(ok).resolves.toEqual({ running: false, pid: null, log_path: null });
    const error = await refused;
    expect(error).toBeInstanceOf(BackendError);
    expect(error).toMatchObject({ command: "Detect_skyrim", message: "Command Detect_skyrim not found" });
    expect(rejectionText(await failed)).toBe(text);
  });

  it("answers a reply without a value with null", async () => {
    const shell = fakeShell();
    const call = shell.backend.invoke("launch_game", { installPath: "/g" });
    shell.batch({ kind: "reply", id: 1, ok: true });
    await expect(call).resolves.toBeNull();
  });

  it("takes the rejection text from an error's message, else from the value", () => {
    const cases: Array<[unknown, string]> = [
      [
        new BackendError("x", "invalid args `installPath` for command `check_updates`"),
        "invalid args `installPath` for command `check_updates`",
      ],
      [new TypeError("Failed to fetch"), "Failed to fetch"],
      ["Command x not found", "Command x not found"],
      [42, "42"],
      [null, "null"],
    ];
    for (const [value, text] of cases) expect(rejectionText(value)).toBe(text);
  });

  it("rejects a call the transport could not send, and ignores a late reply to it", async () => {
    const shell = fakeShell();
    shell.refuse(new Error("the loopback host answered HTTP 403"));
    const call = shell.backend.invoke("detect_skyrim");
    await expect(call).rejects.toThrow("the loopback host answered HTTP 403");
    shell.accept();
    const next = shell.backend.invoke("detect_skyrim");
    await Promise.resolve();
    // The late reply to the refused call must not settle the next one.
    shell.batch({ kind: "reply", id: 1, ok: true, value: "late" }, shell.resolve("detect_skyrim", "fresh"));
    await expect(next).resolves.toBe("fresh");
    expect(shell.last("detect_skyrim").id).not.toBe(1);
  });

  it("rejects arguments that cannot be encoded without sending anything", async () => {
    const shell = fakeShell();
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    await expect(shell.untyped("write_client_settings", cyclic)).rejects.toThrow(/^arguments cannot be sent/);
    expect(shell.sent).toEqual([]);
  });

  it("rejects every waiting call and each later one once the connection has failed", async () => {
    const shell = fakeShell();
    const first = shell.backend.invoke("fetch_news");
    const second = shell.backend.invoke("fetch_prereqs");
    shell.fail("the loopback event stream closed");
    await expect(first).rejects.toThrow("the loopback event stream closed");
    await expect(second).rejects.toThrow("the loopback event stream closed");
    await expect(shell.backend.invoke("detect_skyrim")).rejects.toThrow("the loopback event stream closed");
  });

  it("drops unreadable batches and messages and keeps answering", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const shell = fakeShell();
    const call = shell.backend.invoke("detect_skyrim");
    shell.raw("not json");
    shell.raw('{"kind":"reply","id":1,"ok":true,"value":1}');
    shell.batch({ kind: "reply", id: 77, ok: true, value: "nobody asked" }, { kind: "shout" }, 5);
    shell.batch({ kind: "reply", id: 1, ok: true, value: { game_path: "/g" } });
    await expect(call).resolves.toEqual({ game_path: "/g" });
  });
});

describe("order of events and replies", () => {
  it("hands events that precede a reply over before the caller resumes, later ones after", async () => {
    const shell = fakeShell();
    const log: unknown[] = [];
    await listening(shell, "update-progress", log);
    const apply = shell.backend
      .invoke("apply_updates", {
        installPath: "/g",
        plan: { manifest: {}, to_download: [], up_to_date: 0, total_bytes: 0 },
      })
      .then(() => log.push("reply"));
    shell.batch(
      event("update-progress", "a.dll"),
      event("update-progress", "done"),
      shell.resolve("apply_updates", null),
      event("update-progress", "after"),
    );
    shell.batch(event("update-progress", "next batch"));
    await apply;
    await vi.waitFor(() => expect(log).toHaveLength(5));
    expect(log).toEqual(["a.dll", "done", "reply", "after", "next batch"]);
  });

  it("keeps replies in the order they were sent", async () => {
    const shell = fakeShell();
    const log: string[] = [];
    const calls = (["check_updates", "force_check_updates", "read_client_settings"] as const).map((cmd) =>
      shell.backend.invoke(cmd, { installPath: "/g" }).then(() => log.push(cmd)),
    );
    shell.batch(shell.resolve("read_client_settings", null), shell.resolve("check_updates", {}));
    shell.batch(shell.resolve("force_check_updates", {}));
    await Promise.all(calls);
    expect(log).toEqual(["read_client_settings", "check_updates", "force_check_updates"]);
  });
});

describe("listen", () => {
  it("asks the shell, delivers only its event, and stops after unlisten", async () => {
    const shell = fakeShell();
    const progress: unknown[] = [];
    const pending = shell.backend.listen("update:check_progress", ({ event: name, payload }) =>
      progress.push([name, payload]),
    );
    expect(shell.last("plugin:event|listen").args).toEqual({ event: "update:check_progress" });
    // Sent between the shell's registration and its answer: still delivered.
    shell.batch(event("update:check_progress", 1), shell.resolve("plugin:event|listen", 41));
    const unlisten = await pending;
    shell.batch(event("update-progress", "other"), event("update:check_progress", 2));
    unlisten();
    unlisten();
    shell.batch(event("update:check_progress", 3));
    await vi.waitFor(() => expect(progress).toHaveLength(2));
    expect(progress).toEqual([
      ["update:check_progress", 1],
      ["update:check_progress", 2],
    ]);
    expect(shell.sent.filter((c) => c.cmd === "plugin:event|unlisten").map((c) => c.args)).toEqual([
      { event: "update:check_progress", eventId: 41 },
    ]);
  });

  it("rejects with the shell's refusal and registers nothing", async () => {
    const shell = fakeShell();
    const seen: unknown[] = [];
    const pending = shell.backend.listen("update-progress", ({ payload }) => seen.push(payload));
    shell.batch(shell.reject("plugin:event|listen", "Command plugin:event|listen not allowed by ACL"));
    await expect(pending).rejects.toThrow("Command plugin:event|listen not allowed by ACL");
    shell.batch(event("update-progress", "x"));
    expect(seen).toEqual([]);
  });

  it("keeps delivering to the other handlers when one throws", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const shell = fakeShell();
    const seen: unknown[] = [];
    const first = shell.backend.listen("update-progress", () => {
      throw new Error("view bug");
    });
    const second = shell.backend.listen("update-progress", ({ payload }) => seen.push(payload));
    shell.batch({ kind: "reply", id: 1, ok: true, value: 1 }, { kind: "reply", id: 2, ok: true, value: 2 });
    await Promise.all([first, second]);
    shell.batch(event("update-progress", "x"), event("update-progress", "y"));
    expect(seen).toEqual(["x", "y"]);
  });
});

describe("shell facilities", () => {
  it("calls each facility by its name with its arguments", () => {
    const shell = fakeShell();
    const b = shell.backend;
    const cases: Array<[() => Promise<unknown>, string, unknown]> = [
      [b.getVersion, "plugin:app|version", {}],
      [b.currentWindow.minimize, "plugin:window|minimize", {}],
      [b.currentWindow.toggleMaximize, "plugin:window|toggle_maximize", {}],
      [b.currentWindow.close, "plugin:window|close", {}],
      [b.currentWindow.startDragging, "plugin:window|start_dragging", {}],
      [b.currentWindow.internalToggleMaximize, "plugin:window|internal_toggle_maximize", {}],
      [() => b.openUrl("https://a.b/c"), "plugin:opener|open_url", { url: "https://a.b/c" }],
      [() => b.shellOpen("mailto:ana@b.c"), "plugin:shell|open", { path: "mailto:ana@b.c" }],
      [b.relaunch, "plugin:process|restart", {}],
      [b.checkForUpdate, "plugin:updater|check", {}],
    ];
    for (const [call] of cases) void call();
    expect(shell.sent.map((c) => [c.cmd, c.args])).toEqual(cases.map(([, cmd, args]) => [cmd, args]));
  });

  it("counts only an answer of exactly Yes as yes", async () => {
    const cases: Array<[unknown, "Yes" | "No"]> = [
      ["Yes", "Yes"],
      ["No", "No"],
      ["yes", "No"],
      ["Sí", "No"],
      [true, "No"],
    ];
    for (const [answer, expected] of cases) {
      const shell = fakeShell();
      const asked = shell.backend.message("¿Continuar?", { title: "Forzar cierre de Skyrim", kind: "warning" });
      expect(shell.last("plugin:dialog|message").args).toEqual({
        message: "¿Continuar?",
        title: "Forzar cierre de Skyrim",
        kind: "warning",
        buttons: "YesNo",
      });
      shell.batch(shell.resolve("plugin:dialog|message", answer));
      await expect(asked).resolves.toBe(expected);
    }
  });

  it("reports no update as null and an update with its version", async () => {
    const shell = fakeShell();
    const none = shell.backend.checkForUpdate();
    shell.batch(shell.resolve("plugin:updater|check", null));
    await expect(none).resolves.toBeNull();
    const some = shell.backend.checkForUpdate();
    shell.batch(shell.resolve("plugin:updater|check", { version: "0.2.11", date: null, body: null }));
    await expect(some).resolves.toMatchObject({ available: true, version: "0.2.11" });
    const odd = shell.backend.checkForUpdate();
    shell.batch(shell.resolve("plugin:updater|check", { version: 3 }));
    await expect(odd).rejects.toThrow("the updater answered an unreadable update");
  });

  it("hands every download event over before the install resolves, then stops listening", async () => {
    const shell = fakeShell();
    const check = shell.backend.checkForUpdate();
    shell.batch(shell.resolve("plugin:updater|check", { version: "0.2.11" }));
    const update = (await check)!;
    const events: DownloadEvent[] = [];
    const install = update.downloadAndInstall((e) => events.push(e)).then(() => events.length);
    shell.batch(shell.resolve("plugin:event|listen", 5));
    await vi.waitFor(() => shell.last("plugin:updater|download_and_install"));
    const name = (shell.last("plugin:updater|download_and_install").args as { event: string }).event;
    expect(shell.last("plugin:event|listen").args).toEqual({ event: name });
    const progress: DownloadEvent[] = [
      { event: "Started", data: { contentLength: 1_000_000 } },
      { event: "Progress", data: { chunkLength: 250_000 } },
      { event: "Finished" },
    ];
    shell.batch(...progress.map((p) => event(name, p)), shell.resolve("plugin:updater|download_and_install", null));
    await expect(install).resolves.toBe(3);
    expect(events).toEqual(progress);
    expect(shell.last("plugin:event|unlisten").args).toEqual({ event: name, eventId: 5 });
  });
});

describe("native transport", () => {
  it("posts each call to the message handler and takes batches through the dispatch hook", async () => {
    const posted: string[] = [];
    const host = {} as Window;
    const backend = createBackend(nativeTransport({ postMessage: (text) => posted.push(text) }, host));
    const call = backend.invoke("voice_bridge_status");
    await vi.waitFor(() => expect(posted).toHaveLength(1));
    expect(JSON.parse(posted[0]!)).toEqual({ id: 1, cmd: "voice_bridge_status", args: {} });
    host.__embervaleIpc!.dispatch('[{"kind":"reply","id":1,"ok":true,"value":{"running":false}}]');
    await expect(call).resolves.toEqual({ running: false });
    expect(() => {
      (host as { __embervaleIpc?: unknown }).__embervaleIpc = { dispatch: () => undefined };
    }).toThrow();
  });
});

// A test host's page address, history, event stream and invoke endpoint, all recorded.
function fakeLoopback(hash: string) {
  const replaced: string[] = [];
  const posts: Array<{ url: string; init: RequestInit }> = [];
  const streams: FakeEventSource[] = [];
  let status = 204;

  class FakeEventSource {
    readyState = 0;
    private readonly listeners = new Map<string, Array<(e: Event) => void>>();

    readonly url: string;

    constructor(url: string) {
      this.url = url;
      streams.push(this);
    }

    addEventListener(type: string, listener: (e: Event) => void) {
      this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
    }

    emit(type: string, init?: MessageEventInit<string>) {
      for (const listener of this.listeners.get(type) ?? []) listener(new MessageEvent(type, init));
    }
  }

  const host: LoopbackHost = {
    location: { hash, pathname: "/", search: "" },
    history: { state: null, replaceState: (_state, _unused, url) => replaced.push(String(url)) },
    fetch: async (url, init) => {
      posts.push({ url: String(url), init: init! });
      return new Response(status === 204 ? null : "refused", { status });
    },
    EventSource: FakeEventSource as unknown as LoopbackHost["EventSource"],
  };
  return { host, replaced, posts, streams, setStatus: (s: number) => (status = s) };
}

describe("loopback transport", () => {
  it("takes the token out of the address and uses it for the stream and every call", async () => {
    const loopback = fakeLoopback("#token=00ff9a");
    const backend = createBackend(loopbackTransport(loopback.host));
    expect(loopback.replaced).toEqual(["/"]);
    expect(loopback.streams.map((s) => s.url)).toEqual(["/__ipc/stream?token=00ff9a"]);

    const call = backend.invoke("voice_bridge_status");
    await Promise.resolve();
    expect(loopback.posts).toEqual([]);
    loopback.streams[0]!.readyState = 1;
    loopback.streams[0]!.emit("open");
    await vi.waitFor(() => expect(loopback.posts).toHaveLength(1));
    const post = loopback.posts[0]!;
    expect(post.url).toBe("/__ipc/invoke?token=00ff9a");
    expect(post.init.method).toBe("POST");
    expect(JSON.parse(post.init.body as string)).toEqual({ id: 1, cmd: "voice_bridge_status", args: {} });

    loopback.streams[0]!.emit("message", { data: '[{"kind":"reply","id":1,"ok":true,"value":{"running":false}}]' });
    await expect(call).resolves.toEqual({ running: false });
  });

  it("refuses every call when the address carries no usable token", async () => {
    for (const hash of ["", "#token=", "#token=12zz", "#other=ab"]) {
      const loopback = fakeLoopback(hash);
      const backend = createBackend(loopbackTransport(loopback.host));
      await expect(backend.invoke("detect_skyrim")).rejects.toThrow("no loopback token in the page address");
      expect(loopback.streams).toEqual([]);
    }
  });

  it("rejects a call the host does not accept", async () => {
    const loopback = fakeLoopback("#token=ab");
    const backend = createBackend(loopbackTransport(loopback.host));
    loopback.streams[0]!.emit("open");
    loopback.setStatus(403);
    await expect(backend.invoke("detect_skyrim")).rejects.toThrow("the loopback host answered HTTP 403");
  });

  it("fails waiting calls when the stream closes for good, not while it reconnects", async () => {
    const loopback = fakeLoopback("#token=ab");
    const backend = createBackend(loopbackTransport(loopback.host));
    const stream = loopback.streams[0]!;
    stream.emit("open");
    const call = backend.invoke("fetch_news");
    await vi.waitFor(() => expect(loopback.posts).toHaveLength(1));
    stream.readyState = 0;
    stream.emit("error");
    stream.readyState = 2;
    stream.emit("error");
    await expect(call).rejects.toThrow("the loopback event stream closed");
  });
});
