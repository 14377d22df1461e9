// The hero's status line, from its own poller: checking, offline, or name, players and latency.
import { StatusDot } from "../../components/ui/status-dot";
import { useServerStatus } from "../../hooks/use-server-status";
import { texts } from "../../lib/texts";

const t = texts.serverStatus;

export function ServerStatusLine() {
  const status = useServerStatus();
  switch (status.kind) {
    case "loading":
      return (
        <div data-server-status="loading" className="flex items-center gap-2.5 text-[13px] text-fg-muted">
          <StatusDot tone="idle" />
          <span>{t.checking}</span>
        </div>
      );
    case "offline":
      return (
        <div data-server-status="offline" className="flex items-center gap-2.5 text-[13px] text-fg-muted">
          <StatusDot tone="offline" />
          <span>{t.offline}</span>
          <span className="text-fg-faint">{t.separator}</span>
          <span className="text-fg-faint">{t.noMaster}</span>
        </div>
      );
    case "online":
      return (
        <div data-server-status="online" className="flex items-center gap-2.5 text-[13.5px]">
          <StatusDot tone="online" />
          <span className="font-medium text-fg-strong">{status.serverName}</span>
          <span className="text-fg-faint">{t.separator}</span>
          <span className="text-mono text-fg">
            {status.online}
            {t.playersSeparator}
            {status.maxPlayers}
          </span>
          <span className="text-mono -ml-1.5 text-[11.5px] text-fg-faint">
            {status.latencyMs}
            {t.latencyUnit}
          </span>
        </div>
      );
  }
}
