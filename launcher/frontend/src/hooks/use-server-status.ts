// Polls the game server's status through the master: at once, then 15 s after each probe ends,
// so one instance never has two probes outstanding. Each instance polls on its own.
import { useEffect, useState } from "react";
import { invoke } from "../lib/backend";
import { gameServerIp } from "../lib/environment-presets";
import { texts } from "../lib/texts";
import type { PingResult } from "../types/commands";

export type ServerStatus =
  | { kind: "loading" }
  | { kind: "online"; online: number; maxPlayers: number; serverName: string; latencyMs: number }
  | { kind: "offline" };

export const pollIntervalMs = 15_000;
// The probe always asks for the production port, whatever environment is chosen.
export const probedPort = 25565;

export function readPing(result: PingResult): ServerStatus {
  if (!(result.online && result.master_reachable)) return { kind: "offline" };
  return {
    kind: "online",
    online: result.player_count ?? 0,
    maxPlayers: result.max_players ?? 32,
    serverName: result.server_name ?? texts.serverStatus.fallbackName,
    latencyMs: result.latency_ms ?? 0,
  };
}

export function useServerStatus(): ServerStatus {
  const [status, setStatus] = useState<ServerStatus>({ kind: "loading" });
  useEffect(() => {
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const probe = () => {
      invoke("ping_server", { serverIp: gameServerIp, serverPort: probedPort })
        .then(readPing)
        .catch((): ServerStatus => ({ kind: "offline" }))
        .then((next) => {
          if (cancelled) return;
          setStatus(next);
          timer = setTimeout(probe, pollIntervalMs);
        });
    };
    probe();
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, []);
  return status;
}
