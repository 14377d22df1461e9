// A shell for the backend's tests: a backend over a transport that records each call it is
// handed, with helpers that send batches of replies and events back.
import { createBackend, type Inbound } from "../lib/backend";

export interface SentCall {
  id: number;
  cmd: string;
  args?: unknown;
  bytes?: number[];
}

// The transport tests send what a typed call would refuse (other payloads, unknown names).
type UntypedInvoke = (cmd: string, args?: unknown) => Promise<unknown>;

export function fakeShell() {
  const sent: SentCall[] = [];
  let inbound: Inbound | undefined;
  let refuseSend: Error | undefined;
  const backend = createBackend((i) => {
    inbound = i;
    return {
      send: async (call) => {
        if (refuseSend !== undefined) throw refuseSend;
        sent.push(JSON.parse(call) as SentCall);
      },
    };
  });
  const last = (cmd: string): SentCall => {
    const call = sent.filter((c) => c.cmd === cmd).at(-1);
    if (call === undefined) throw new Error(`${cmd} was not sent`);
    return call;
  };
  return {
    backend,
    untyped: backend.invoke as UntypedInvoke,
    sent,
    last,
    refuse: (e: Error) => (refuseSend = e),
    accept: () => (refuseSend = undefined),
    batch: (...messages: unknown[]) => inbound!.receive(JSON.stringify(messages)),
    raw: (text: string) => inbound!.receive(text),
    fail: (reason: string) => inbound!.fail(reason),
    resolve: (cmd: string, value: unknown) => ({ kind: "reply", id: last(cmd).id, ok: true, value }),
    reject: (cmd: string, error: string) => ({ kind: "reply", id: last(cmd).id, ok: false, error }),
  };
}
