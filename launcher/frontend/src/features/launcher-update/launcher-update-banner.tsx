// The strip under the title bar that announces the launcher's own update, its download and the
// relaunch, or why it failed. It checks once per page load.
import { AnimatePresence, motion } from "framer-motion";
import { useState, type ReactNode } from "react";
import { ArrowCircleUpIcon, CheckCircleIcon, XIcon } from "../../components/ui/icons";
import { springGentle } from "../../components/ui/motion";
import { Spinner } from "../../components/ui/spinner";
import { percentOf, useLauncherUpdater, type LauncherUpdateState } from "../../hooks/use-launcher-updater";
import { assertNever } from "../../lib/assert-never";
import { texts } from "../../lib/texts";

const t = texts.launcherUpdate;

function Version({ children }: { children: string }) {
  return <span className="text-mono text-accent-fg">{children}</span>;
}

interface Row {
  icon: ReactNode;
  text: ReactNode;
  dismissible: boolean;
}

function rowFor(state: LauncherUpdateState): Row | null {
  switch (state.kind) {
    case "idle":
    case "checking":
    case "up-to-date":
      return null;
    case "available":
      return {
        icon: <ArrowCircleUpIcon size={16} weight="fill" className="shrink-0 text-accent-fg" aria-hidden="true" />,
        text: (
          <>
            {t.available} <Version>{state.version}</Version>
            <span className="text-fg-muted">{t.availableTail}</span>
          </>
        ),
        dismissible: false,
      };
    case "downloading":
      return {
        icon: <Spinner size={16} className="text-accent-fg" />,
        text: (
          <>
            {t.downloading} <Version>{state.version}</Version>{" "}
            <span className="text-mono text-fg-muted">
              {t.percentSeparator}
              {percentOf(state.progress)}
              {t.percentUnit}
            </span>
          </>
        ),
        dismissible: false,
      };
    case "ready":
      return {
        icon: <CheckCircleIcon size={16} weight="fill" className="shrink-0 text-success" aria-hidden="true" />,
        text: (
          <>
            {t.ready} <Version>{state.version}</Version>
            {t.readyTail}
          </>
        ),
        dismissible: false,
      };
    case "error":
      return {
        icon: <XIcon size={14} weight="bold" className="shrink-0 text-danger" aria-hidden="true" />,
        text: (
          <span className="block truncate">
            {t.failed} <span className="text-fg-muted">{state.message}</span>
          </span>
        ),
        dismissible: true,
      };
    default:
      return assertNever(state);
  }
}

export function LauncherUpdateBanner() {
  const { state } = useLauncherUpdater(true);
  const [dismissed, setDismissed] = useState(false);
  const row = dismissed ? null : rowFor(state);
  return (
    <AnimatePresence initial={false}>
      {row !== null && (
        <motion.div
          key="launcher-update"
          data-launcher-update={state.kind}
          role="status"
          layout
          initial={{ opacity: 0, y: -20 }}
          animate={{ opacity: 1, y: 0 }}
          exit={{ opacity: 0, y: -20 }}
          transition={springGentle}
          className="border-b border-accent/30 bg-accent/10 px-6 py-2.5"
        >
          <div className="flex items-center gap-3">
            {row.icon}
            <div className="min-w-0 flex-1 text-[12.5px] text-fg-strong">{row.text}</div>
            {row.dismissible && (
              <button
                type="button"
                aria-label={t.dismiss}
                title={t.dismiss}
                onClick={() => setDismissed(true)}
                className="ring-focus flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-fg-muted transition-colors hover:bg-surface-2 hover:text-fg-strong"
              >
                <XIcon size={12} weight="bold" aria-hidden="true" />
              </button>
            )}
          </div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}
