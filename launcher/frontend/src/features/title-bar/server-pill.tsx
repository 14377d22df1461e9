// The title bar's server pill, from its own poller.
import { StatusPill } from "../../components/ui/status-pill";
import { useServerStatus } from "../../hooks/use-server-status";
import { texts } from "../../lib/texts";

const t = texts.serverStatus;

export function ServerPill() {
  const status = useServerStatus();
  switch (status.kind) {
    case "loading":
      return (
        <StatusPill tone="info" showDot={false}>
          <span className="text-mono">{t.pillLoading}</span>
        </StatusPill>
      );
    case "online":
      return (
        <StatusPill tone="online">
          {t.online}
          <span className="text-mono text-fg-faint">{t.separator}</span>
          <span className="text-mono">
            {status.online}
            {t.playersSeparator}
            {status.maxPlayers}
          </span>
        </StatusPill>
      );
    case "offline":
      return <StatusPill tone="offline">{t.offline}</StatusPill>;
  }
}
