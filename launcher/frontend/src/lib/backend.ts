// The page's one gateway to the desktop shell: command calls, back-end events and the shell's
// facilities, over the window's native message handler or, under the test host, over loopback
// HTTP. Nothing else in the page knows how the shell is reached.
import type { Command, CommandArgs, CommandReply } from "../types/commands";

/** A command's rejection (the text the back end sent) or a call that could not be delivered. */
export class BackendError extends Error {
  readonly command: string;

  constructor(command: string, text: string) {
    super(text);
    this.name = "BackendError";
    this.command = command;
  }
}

/** The text to show or log for a rejected call, whatever was thrown. */
export function rejectionText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export interface BackendEvent<T> {
  event: string;
  payload: T;
}
export type EventHandler<T> = (event: BackendEvent<T>) => void;
export type Unlisten = () => void;

export type DialogKind = "info" | "warning" | "error";
export type DialogAnswer = "Yes" | "No";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface Update {
  available: true;
  version: string;
  /** Resolves once the package is installed; `onEvent` has seen every progress event by then. */
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>;
}

/** What a transport gives the back end: delivery of batches and the end of the connection. */
export interface Inbound {
  receive(batch: string): void;
  fail(reason: string): void;
}

/** Carries one call to the shell; rejects when the call could not be handed over. */
export interface Transport {
  send(call: string): Promise<void>;
}

export type Connect = (inbound: Inbound) => Transport;

type Incoming =
  | { kind: "reply"; id: number; ok: true; value: unknown }
  | { kind: "reply"; id: number; ok: false; error: string }
  | { kind: "event"; event: string; payload: unknown };

interface PendingCall {
  command: string;
  resolve(value: unknown): void;
  reject(error: BackendError): void;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function readMessage(value: unknown): Incoming | undefined {
  if (!isRecord(value)) return undefined;
  if (value.kind === "event" && typeof value.event === "string") {
    return { kind: "event", event: value.event, payload: value.payload ?? null };
  }
  if (value.kind === "reply" && typeof value.id === "number") {
    if (value.ok === true) return { kind: "reply", id: value.id, ok: true, value: value.value ?? null };
    if (value.ok === false) return { kind: "reply", id: value.id, ok: false, error: String(value.error) };
  }
  return undefined;
}

function encodeCall(id: number, cmd: string, args: unknown): string {
  if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
    const bytes =
      args instanceof ArrayBuffer
        ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    return JSON.stringify({ id, cmd, bytes: Array.from(bytes) });
  }
  return JSON.stringify({ id, cmd, args: args ?? {} });
}

function readUpdate(value: unknown): { version: string } | null {
  if (value === null) return null;
  if (isRecord(value) && typeof value.version === "string") return { version: value.version };
  throw new BackendError("plugin:updater|check", "the updater answered an unreadable update");
}

export function createBackend(connect: Connect) {
  const pending = new Map<number, PendingCall>();
  const handlers = new Map<string, Set<EventHandler<unknown>>>();
  let nextId = 1;
  let failure: string | undefined;

  // Messages are handled strictly in arrival order. After a reply the rest waits for a new task,
  // so code awaiting that reply runs before it sees any event the back end produced later.
  let inbox: Incoming[] = [];
  let nextMessage = 0;
  let resumeScheduled = false;

  function deliverEvent(message: { event: string; payload: unknown }): void {
    const forEvent = handlers.get(message.event);
    if (forEvent === undefined) return;
    for (const handler of [...forEvent]) {
      try {
        handler({ event: message.event, payload: message.payload });
      } catch (e) {
        console.error(`handler for event ${message.event} failed:`, e);
      }
    }
  }

  function settle(reply: Extract<Incoming, { kind: "reply" }>): void {
    const call = pending.get(reply.id);
    if (call === undefined) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value);
    else call.reject(new BackendError(call.command, reply.error));
  }

  function drain(): void {
    while (nextMessage < inbox.length) {
      const message = inbox[nextMessage++]!;
      if (message.kind === "event") {
        deliverEvent(message);
        continue;
      }
      settle(message);
      if (nextMessage < inbox.length) {
        resumeScheduled = true;
        setTimeout(() => {
          resumeScheduled = false;
          drain();
        }, 0);
        return;
      }
    }
    inbox = [];
    nextMessage = 0;
  }

  function receive(batch: string): void {
    let parsed: unknown;
    try {
      parsed = JSON.parse(batch);
    } catch {
      console.error("dropped a message batch that is not JSON");
      return;
    }
    if (!Array.isArray(parsed)) {
      console.error("dropped a message batch that is not an array");
      return;
    }
    for (const item of parsed) {
      const message = readMessage(item);
      if (message === undefined) console.error("dropped an unreadable message", item);
      else inbox.push(message);
    }
    if (!resumeScheduled) drain();
  }

  function fail(reason: string): void {
    failure ??= reason;
    for (const [id, call] of pending) {
      pending.delete(id);
      call.reject(new BackendError(call.command, reason));
    }
  }

  const transport = connect({ receive, fail });

  function call<T = unknown>(cmd: string, args?: unknown): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      if (failure !== undefined) {
        reject(new BackendError(cmd, failure));
        return;
      }
      const id = nextId++;
      let message: string;
      try {
        message = encodeCall(id, cmd, args);
      } catch (e) {
        reject(new BackendError(cmd, `arguments cannot be sent: ${rejectionText(e)}`));
        return;
      }
      pending.set(id, { command: cmd, resolve: resolve as (value: unknown) => void, reject });
      transport.send(message).catch((e: unknown) => {
        if (pending.delete(id)) reject(new BackendError(cmd, rejectionText(e)));
      });
    });
  }

  async function listen<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
    // Registered before the shell is asked, so nothing sent between its registration and its
    // answer is lost.
    const entry = handler as EventHandler<unknown>;
    const forEvent = handlers.get(event) ?? new Set();
    handlers.set(event, forEvent);
    forEvent.add(entry);
    const drop = () => {
      forEvent.delete(entry);
      if (forEvent.size === 0 && handlers.get(event) === forEvent) handlers.delete(event);
    };
    let eventId: unknown;
    try {
      eventId = await call("plugin:event|listen", { event });
    } catch (e) {
      drop();
      throw e;
    }
    let listening = true;
    return () => {
      if (!listening) return;
      listening = false;
      drop();
      call("plugin:event|unlisten", { event, eventId }).catch((e: unknown) =>
        console.warn(`unlisten ${event} failed: ${rejectionText(e)}`),
      );
    };
  }

  let downloads = 0;

  async function downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void> {
    const event = `updater:download:${++downloads}`;
    const unlisten = await listen<DownloadEvent>(event, ({ payload }) => onEvent(payload));
    try {
      await call("plugin:updater|download_and_install", { event });
    } finally {
      unlisten();
    }
  }

  /** A back-end command, typed by its name. */
  function invoke<C extends Command>(cmd: C, ...args: CommandArgs<C>): Promise<CommandReply<C>> {
    return call<CommandReply<C>>(cmd, args[0]);
  }

  return {
    invoke,
    listen,
    getVersion: () => call<string>("plugin:app|version", {}),
    currentWindow: {
      minimize: () => call<null>("plugin:window|minimize", {}).then(() => undefined),
      toggleMaximize: () => call<null>("plugin:window|toggle_maximize", {}).then(() => undefined),
      close: () => call<null>("plugin:window|close", {}).then(() => undefined),
      startDragging: () => call<null>("plugin:window|start_dragging", {}).then(() => undefined),
      internalToggleMaximize: () => call<null>("plugin:window|internal_toggle_maximize", {}).then(() => undefined),
    },
    /** Only an answer of exactly "Yes" counts as yes, so no confirmation is ever guessed. */
    async message(text: string, options: { title: string; kind: DialogKind }): Promise<DialogAnswer> {
      const answer = await call("plugin:dialog|message", { message: text, ...options, buttons: "YesNo" });
      return answer === "Yes" ? "Yes" : "No";
    },
    openUrl: (url: string) => call<null>("plugin:opener|open_url", { url }).then(() => undefined),
    shellOpen: (path: string) => call<null>("plugin:shell|open", { path }).then(() => undefined),
    relaunch: () => call<null>("plugin:process|restart", {}).then(() => undefined),
    async checkForUpdate(): Promise<Update | null> {
      const found = readUpdate(await call("plugin:updater|check", {}));
      return found === null ? null : { available: true, version: found.version, downloadAndInstall };
    },
  };
}

export type Backend = ReturnType<typeof createBackend>;

interface MessageHandler {
  postMessage(text: string): unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { embervale?: MessageHandler } };
    __embervaleIpc?: { dispatch(batch: string): void };
  }
}

const missingHandler: MessageHandler = {
  postMessage: () => Promise.reject(new Error("this page is not shown in the launcher's window")),
};

/** The window's script message handler; batches arrive through `window.__embervaleIpc.dispatch`. */
export function nativeTransport(handler: MessageHandler, host: Window): Connect {
  return (inbound) => {
    Object.defineProperty(host, "__embervaleIpc", {
      value: Object.freeze({ dispatch: (batch: string) => inbound.receive(batch) }),
      writable: false,
      configurable: false,
    });
    return {
      async send(call) {
        await handler.postMessage(call);
      },
    };
  };
}

export interface LoopbackHost {
  location: Pick<Location, "hash" | "pathname" | "search">;
  history: Pick<History, "replaceState" | "state">;
  fetch: typeof fetch;
  EventSource: new (url: string) => Pick<EventSource, "addEventListener" | "readyState">;
}

/** Takes the per-run token out of the address, so it is not kept in history or shown. */
function takeToken(host: LoopbackHost): string | undefined {
  const token = new URLSearchParams(host.location.hash.replace(/^#/, "")).get("token") ?? undefined;
  if (token !== undefined) {
    host.history.replaceState(host.history.state, "", host.location.pathname + host.location.search);
  }
  return token !== undefined && /^[0-9a-fA-F]+$/.test(token) ? token : undefined;
}

const eventSourceClosed = 2;

/** The test host's event stream and invoke endpoint. */
export function loopbackTransport(host: LoopbackHost): Connect {
  return (inbound) => {
    const token = takeToken(host);
    if (token === undefined) {
      inbound.fail("no loopback token in the page address");
      return { send: () => Promise.reject(new Error("no loopback token in the page address")) };
    }
    const query = `token=${token}`;
    const stream = new host.EventSource(`/__ipc/stream?${query}`);
    const opened = new Promise<void>((resolve, reject) => {
      stream.addEventListener("open", () => resolve());
      stream.addEventListener("error", () => {
        if (stream.readyState !== eventSourceClosed) return;
        reject(new Error("the loopback event stream closed"));
        inbound.fail("the loopback event stream closed");
      });
    });
    // A rejection is reported through fail(); keep it from counting as unhandled.
    opened.catch(() => undefined);
    stream.addEventListener("message", (e) => inbound.receive((e as MessageEvent<string>).data));
    return {
      async send(call) {
        await opened;
        const response = await host.fetch(`/__ipc/invoke?${query}`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: call,
        });
        if (response.status !== 204) throw new Error(`the loopback host answered HTTP ${response.status}`);
      },
    };
  };
}

/** The window's handler; in builds with tests (VITE_EMBERVALE_LOOPBACK=1), the loopback host
 * where there is none. Release builds carry no loopback client. */
export function pickTransport(host: Window & typeof globalThis): Connect {
  const handler = host.webkit?.messageHandlers?.embervale;
  if (handler !== undefined || import.meta.env.VITE_EMBERVALE_LOOPBACK !== "1") {
    return nativeTransport(handler ?? missingHandler, host);
  }
  return loopbackTransport({
    location: host.location,
    history: host.history,
    fetch: host.fetch.bind(host),
    EventSource: host.EventSource,
  });
}

let instance: Backend | undefined;

function backend(): Backend {
  instance ??= createBackend(pickTransport(window));
  return instance;
}

/** Connects to the shell (taking the loopback token out of the address). Call once, before the
 * first render; the page's handlers take the connection it returns. */
export function startBackend(): Backend {
  return backend();
}

export const invoke = <C extends Command>(cmd: C, ...args: CommandArgs<C>): Promise<CommandReply<C>> =>
  backend().invoke(cmd, ...args);
export const listen = <T>(event: string, handler: EventHandler<T>): Promise<Unlisten> =>
  backend().listen(event, handler);
export const getVersion = (): Promise<string> => backend().getVersion();
export const currentWindow = {
  minimize: (): Promise<void> => backend().currentWindow.minimize(),
  toggleMaximize: (): Promise<void> => backend().currentWindow.toggleMaximize(),
  close: (): Promise<void> => backend().currentWindow.close(),
};
export const message = (text: string, options: { title: string; kind: DialogKind }): Promise<DialogAnswer> =>
  backend().message(text, options);
export const openUrl = (url: string): Promise<void> => backend().openUrl(url);
export const relaunch = (): Promise<void> => backend().relaunch();
export const checkForUpdate = (): Promise<Update | null> => backend().checkForUpdate();
