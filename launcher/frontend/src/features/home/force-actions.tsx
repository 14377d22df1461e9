// The row of force actions under a finished run: a forced full re-download of the client, and a
// forced kill of the game's processes with a note of what it closed.
import { motion } from "framer-motion";
import { useState, type ReactNode } from "react";
import { CheckCircleIcon, DownloadSimpleIcon, ProhibitIcon, WarningIcon, type Icon } from "../../components/ui/icons";
import { Spinner } from "../../components/ui/spinner";
import { invoke, message, rejectionText } from "../../lib/backend";
import { forceRefreshStore } from "../../lib/force-refresh-store";
import { routeStore } from "../../lib/route-store";
import { texts } from "../../lib/texts";

export type KillState =
  | { kind: "idle" }
  | { kind: "working" }
  | { kind: "done"; killed: string[]; not_running: string[] }
  | { kind: "error"; message: string };

interface ForceActionButtonProps {
  icon: ReactNode;
  label: string;
  onClick(): void;
  disabled?: boolean;
}

export function ForceActionButton({ icon, label, onClick, disabled = false }: ForceActionButtonProps) {
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={disabled}
      className="group ring-focus inline-flex h-7 items-center gap-1.5 rounded-lg border border-border/60 bg-transparent px-2.5 text-[11.5px] tracking-tight text-fg-muted transition-colors hover:border-border-strong hover:bg-inset hover:text-fg-strong active:scale-[0.97] disabled:cursor-not-allowed disabled:opacity-50 disabled:hover:bg-transparent"
    >
      <span className="text-fg-faint transition-colors group-hover:text-fg-muted">{icon}</span>
      {label}
    </button>
  );
}

function ActionIcon({ icon: ItemIcon }: { icon: Icon }) {
  return <ItemIcon size={13} weight="bold" />;
}

export function KillResultNote({ state }: { state: KillState }) {
  switch (state.kind) {
    case "idle":
    case "working":
      return null;
    case "done":
      if (state.killed.length === 0) {
        return (
          <span className="inline-flex items-center gap-1.5 text-[11px] text-fg-muted">
            <CheckCircleIcon size={12} />
            {texts.home.nothingToKill}
          </span>
        );
      }
      return (
        <span className="inline-flex items-center gap-1.5 text-[11px] text-success">
          <CheckCircleIcon size={12} weight="fill" />
          <span>
            {texts.home.killedPrefix}
            <span className="text-mono">{state.killed.join(", ")}</span>
          </span>
        </span>
      );
    case "error":
      return (
        <span className="inline-flex max-w-[220px] items-center gap-1.5 text-[11px] text-danger" title={state.message}>
          <WarningIcon size={12} weight="fill" className="shrink-0" />
          <span className="truncate">{state.message}</span>
        </span>
      );
  }
}

const confirm = async (text: string, title: string) =>
  (await message(text, { title, kind: "warning" }).catch(() => "No")) === "Yes";

export function ForceActions() {
  const [kill, setKill] = useState<KillState>({ kind: "idle" });

  const forceUpdate = async () => {
    if (!(await confirm(texts.play.forceUpdateMessage, texts.play.forceUpdateTitle))) return;
    forceRefreshStore.getState().requestForceRefresh();
    routeStore.getState().setRoute("home");
  };

  const forceKill = async () => {
    if (!(await confirm(texts.play.forceKillMessage, texts.play.forceKillTitle))) return;
    setKill({ kind: "working" });
    try {
      const result = await invoke("kill_skyrim", {});
      setKill({ kind: "done", killed: result.killed, not_running: result.not_running });
    } catch (e) {
      setKill({ kind: "error", message: rejectionText(e) });
    }
  };

  const working = kill.kind === "working";
  return (
    <motion.div
      initial={{ opacity: 0, y: 8 }}
      animate={{ opacity: 1, y: 0 }}
      transition={{ duration: 0.24, delay: 0.1 }}
      className="flex flex-wrap items-center gap-2"
    >
      <ForceActionButton
        icon={<ActionIcon icon={DownloadSimpleIcon} />}
        label={texts.home.forceUpdate}
        onClick={() => void forceUpdate()}
      />
      <ForceActionButton
        icon={working ? <Spinner size={13} /> : <ActionIcon icon={ProhibitIcon} />}
        label={working ? texts.home.killing : texts.home.forceKill}
        onClick={() => void forceKill()}
        disabled={working}
      />
      <KillResultNote state={kill} />
    </motion.div>
  );
}
