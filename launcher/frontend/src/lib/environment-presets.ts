// The server settings that each environment writes into the game folder, and the deployment
// values the page shares with the back end.
import { discordInviteUrl, gameServerIp, masterBaseUrl } from "virtual:embervale-deployment";
import type { ClientPrefs } from "../types/client-prefs";

export { discordInviteUrl, gameServerIp, masterBaseUrl };

export type Environment = "prod" | "test";

export const environmentPresets: Readonly<Record<Environment, Readonly<ClientPrefs>>> = {
  prod: { server_ip: gameServerIp, server_port: 25565, server_master_key: "brannoc-embervale", master: masterBaseUrl },
  test: {
    server_ip: gameServerIp,
    server_port: 25567,
    server_master_key: "hhqshqm-bfhyyqmol-mopu",
    master: masterBaseUrl,
  },
};
