// The server settings that each environment writes into the game folder.
import type { ClientPrefs } from "../types/client-prefs";

export type Environment = "prod" | "test";

// Deployment values: the operator's game server and community master host.
export const gameServerIp = "203.0.113.10";
export const masterBaseUrl = "https://master.brannoc-embervale.invalid";

export const environmentPresets: Readonly<Record<Environment, Readonly<ClientPrefs>>> = {
  prod: { server_ip: gameServerIp, server_port: 25565, server_master_key: "brannoc-embervale", master: masterBaseUrl },
  test: {
    server_ip: gameServerIp,
    server_port: 25567,
    server_master_key: "hhqshqm-bfhyyqmol-mopu",
    master: masterBaseUrl,
  },
};
