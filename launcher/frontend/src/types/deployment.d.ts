// The deployment values the build generates from the same CMake values as the back end's.
declare module "virtual:embervale-deployment" {
  /** The game server's IPv4 address. */
  export const gameServerIp: string;
  /** The master server and community site: scheme and host, no trailing slash. */
  export const masterBaseUrl: string;
  export const discordInviteUrl: string;
}
