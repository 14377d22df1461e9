// A stand-in for lib/backend.ts in Vitest: commands answer from a script (a value, or a
// function of the arguments that may throw or return a promise), every call is recorded, events
// go to the page's listeners, and dialogs answer from a queue.
import type { EventHandler } from "../lib/backend";

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export function createFakeBackend() {
  const script = new Map<string, Answer>();
  const calls: Call[] = [];
  const handlers = new Map<string, Set<EventHandler<unknown>>>();
  const dialogs: Array<{ text: string; title: string; kind: string }> = [];
  const dialogAnswers: Array<"Yes" | "No"> = [];

  async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    calls.push({ cmd, args });
    if (!script.has(cmd)) throw new Error(`${cmd} is not scripted`);
    const answer = script.get(cmd);
    const value = typeof answer === "function" ? await (answer as (a: unknown) => unknown)(args) : answer;
    return value as T;
  }

  return {
    calls,
    dialogs,
    /** Sets the answers of commands; a function answer runs per call. */
    on(answers: Record<string, Answer>) {
      for (const [cmd, answer] of Object.entries(answers)) script.set(cmd, answer);
    },
    /** An answer that rejects with the back end's text. */
    reject: (text: string) => () => {
      throw new Error(text);
    },
    names: () => calls.map((c) => c.cmd),
    emit(event: string, payload: unknown) {
      for (const handler of [...(handlers.get(event) ?? [])]) handler({ event, payload });
    },
    listening: (event: string) => handlers.get(event)?.size ?? 0,
    answerDialogs(...answers: Array<"Yes" | "No">) {
      dialogAnswers.push(...answers);
    },
    reset() {
      script.clear();
      calls.length = 0;
      handlers.clear();
      dialogs.length = 0;
      dialogAnswers.length = 0;
    },
    module: {
      invoke,
      async listen<T>(event: string, handler: EventHandler<T>) {
        const set = handlers.get(event) ?? new Set();
        handlers.set(event, set);
        set.add(handler as EventHandler<unknown>);
        return () => {
          set.delete(handler as EventHandler<unknown>);
        };
      },
      async message(text: string, options: { title: string; kind: string }) {
        dialogs.push({ text, ...options });
        return dialogAnswers.shift() ?? "No";
      },
      getVersion: async () => "0.2.10",
      currentWindow: {
        minimize: async () => undefined,
        toggleMaximize: async () => undefined,
        close: async () => undefined,
      },
    },
  };
}

export type FakeBackend = ReturnType<typeof createFakeBackend>;

/** The one fake that `vi.mock` hands to the page in place of lib/backend.ts. */
export const fakeBackend = createFakeBackend();

/** A promise whose settling the test controls. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every pending promise chain run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 50; i++) await Promise.resolve();
}
