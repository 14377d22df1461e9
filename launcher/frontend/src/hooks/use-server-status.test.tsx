import { act, cleanup, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ServerStatusLine } from "../features/home/server-status-line";
import { ServerPill } from "../features/title-bar/server-pill";
import { gameServerIp } from "../lib/environment-presets";
import { setEnvironment } from "../lib/environment-store";
import { deferred, fakeBackend as fake, flush } from "../test/fake-backend";
import { readPing, useServerStatus } from "./use-server-status";

vi.mock("../lib/backend", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../lib/backend")>();
  const { fakeBackend } = await import("../test/fake-backend");
  return { ...actual, ...fakeBackend.module };
});

const up = {
  online: true,
  master_reachable: true,
  latency_ms: 41,
  player_count: 7,
  max_players: 32,
  server_name: "Whiterun",
};
const down = {
  online: false,
  master_reachable: false,
  latency_ms: null,
  player_count: null,
  max_players: null,
  server_name: null,
};

beforeEach(() => {
  vi.useFakeTimers();
  fake.reset();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setEnvironment("prod");
});

describe("readPing", () => {
  it("is online only when the master answered, with fallbacks for what the answer lacks", () => {
    const cases: Array<[object, ReturnType<typeof readPing>]> = [
      [up, { kind: "online", online: 7, maxPlayers: 32, serverName: "Whiterun", latencyMs: 41 }],
      [
        {
          online: true,
          master_reachable: true,
          latency_ms: null,
          player_count: null,
          max_players: null,
          server_name: null,
        },
        { kind: "online", online: 0, maxPlayers: 32, serverName: "Brannoc Embervale", latencyMs: 0 },
      ],
      [
        { online: true, master_reachable: true },
        { kind: "online", online: 0, maxPlayers: 32, serverName: "Brannoc Embervale", latencyMs: 0 },
      ],
      [{ ...up, master_reachable: false }, { kind: "offline" }],
      [{ ...up, online: false }, { kind: "offline" }],
      [down, { kind: "offline" }],
    ];
    for (const [answer, status] of cases) expect(readPing(answer as never), JSON.stringify(answer)).toEqual(status);
  });
});

describe("useServerStatus", () => {
  it("probes the production port at once and 15 s after each probe ended, recovering after a failure", async () => {
    const answers: unknown[] = [up, "reject", { ...up, player_count: 9 }];
    fake.on({
      ping_server: () => {
        const answer = answers.shift();
        if (answer === "reject") throw new Error("boom");
        return answer;
      },
    });
    setEnvironment("test");
    const { result } = renderHook(() => useServerStatus());
    expect(result.current).toEqual({ kind: "loading" });
    expect(fake.calls).toEqual([{ cmd: "ping_server", args: { serverIp: gameServerIp, serverPort: 25565 } }]);
    await act(flush);
    expect(result.current.kind).toBe("online");

    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(fake.calls).toHaveLength(2);
    expect(result.current).toEqual({ kind: "offline" });

    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(fake.calls).toHaveLength(3);
    expect(result.current).toMatchObject({ kind: "online", online: 9 });
  });

  it("counts the interval from the end of a slow probe and never has two out", async () => {
    let slow = deferred();
    fake.on({ ping_server: () => slow.promise });
    renderHook(() => useServerStatus());
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(fake.calls).toHaveLength(1);
    await act(async () => {
      slow.resolve(up);
      await flush();
    });
    slow = deferred();
    await act(() => vi.advanceTimersByTimeAsync(14_999));
    expect(fake.calls).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(fake.calls).toHaveLength(2);
  });

  it("drops a late answer and stops its chain once unmounted", async () => {
    const probe = deferred();
    fake.on({ ping_server: () => probe.promise });
    const { result, unmount } = renderHook(() => useServerStatus());
    unmount();
    probe.resolve(up);
    await act(flush);
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(fake.calls).toHaveLength(1);
    expect(result.current).toEqual({ kind: "loading" });
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("what the status shows", () => {
  const text = (el: Element) => el.textContent;

  it("reads … and Comprobando estado… while loading", () => {
    fake.on({ ping_server: () => new Promise(() => undefined) });
    const pill = render(<ServerPill />);
    expect(text(pill.container)).toBe("\u2026");
    pill.unmount();
    const line = render(<ServerStatusLine />);
    expect(text(line.container)).toBe("Comprobando estado\u2026");
  });

  it("shows players and latency when online, and the master's silence when offline", async () => {
    fake.on({ ping_server: up });
    const pill = render(<ServerPill />);
    const line = render(<ServerStatusLine />);
    await act(flush);
    expect(text(pill.container)).toBe("Online·7 / 32");
    expect(text(line.container)).toBe("Whiterun·7 / 3241ms");
    expect(screen.getByText("7 / 32", { selector: "[data-server-status] span" })).toBeTruthy();

    cleanup();
    fake.on({ ping_server: down });
    const offlinePill = render(<ServerPill />);
    const offlineLine = render(<ServerStatusLine />);
    await act(flush);
    expect(text(offlinePill.container)).toBe("Offline");
    expect(text(offlineLine.container)).toBe("Offline·sin respuesta del master");
  });
});
