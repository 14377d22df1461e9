// The panel that follows the Play flow: a line with a spinner while a step runs, the progress of
// the check and the apply, PLAY when ready, and what went wrong with a way to retry.
import { motion, type TargetAndTransition } from "framer-motion";
import type { ReactNode } from "react";
import { Button } from "../../components/ui/button";
import { ArrowSquareOutIcon, WarningIcon } from "../../components/ui/icons";
import { springGentle } from "../../components/ui/motion";
import { ProgressBar } from "../../components/ui/progress-bar";
import { Spinner } from "../../components/ui/spinner";
import { assertNever } from "../../lib/assert-never";
import { cn } from "../../lib/cn";
import { formatBytes } from "../../lib/format-bytes";
import { texts } from "../../lib/texts";
import type { PlayState } from "./play-machine";
import { PlayButton } from "./play-button";
import type { PlayActions } from "./use-play-machine";

const t = texts.home;

interface Motion {
  initial: TargetAndTransition;
  animate: TargetAndTransition;
  transition?: object;
}

const fades: Motion = { initial: { opacity: 0 }, animate: { opacity: 1 } };
const rises: Motion = { initial: { opacity: 0, y: 6 }, animate: { opacity: 1, y: 0 } };
const risesGently: Motion = {
  initial: { opacity: 0, y: 8 },
  animate: { opacity: 1, y: 0 },
  transition: springGentle,
};

function motionFor(state: PlayState): Motion {
  switch (state.kind) {
    case "idle":
    case "detecting":
    case "verifying":
    case "launching":
    case "skyrim_missing":
    case "error":
      return fades;
    case "ready":
      return risesGently;
    case "update_check":
    case "prereqs_install":
    case "update_apply":
    case "launched":
      return rises;
    default:
      return assertNever(state);
  }
}

function Working({ text }: { text: string }) {
  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center gap-2.5 text-[13.5px] text-fg">
        <Spinner size={14} className="text-accent" />
        <span>{text}</span>
      </div>
      <ProgressBar indeterminate />
    </div>
  );
}

function Progress({
  eyebrow,
  value,
  file,
  count,
  hint,
}: {
  eyebrow: string;
  value: number;
  file: string;
  count: ReactNode;
  hint: string;
}) {
  return (
    <div className="flex flex-col gap-3">
      <p className="text-eyebrow">{eyebrow}</p>
      <ProgressBar value={value} />
      <div className="flex items-center justify-between gap-4 text-[12.5px]">
        <span className="text-mono max-w-[60%] truncate text-fg-muted">{file}</span>
        <span className="text-mono text-fg tabular-nums">{count}</span>
      </div>
      <p className="text-mono text-[11.5px] text-fg-faint">{hint}</p>
    </div>
  );
}

function Problem({
  tone,
  title,
  text,
  action,
}: {
  tone: "warn" | "danger";
  title: string;
  text: string;
  action?: ReactNode;
}) {
  return (
    <div className="flex flex-col items-start gap-2">
      <div
        className={cn("flex items-center gap-2 text-[13px] font-medium", tone === "warn" ? "text-warn" : "text-danger")}
      >
        <WarningIcon size={14} weight="fill" />
        <span>{title}</span>
      </div>
      <p className="text-[12.5px] leading-relaxed break-words text-fg-muted">{text}</p>
      {action !== undefined && <div className="pt-1">{action}</div>}
    </div>
  );
}

function content(state: PlayState, actions: PlayActions): ReactNode {
  switch (state.kind) {
    case "idle":
      return <Working text={t.idle} />;
    case "detecting":
      return <Working text={t.detecting} />;
    case "verifying":
      return <Working text={t.verifying} />;
    case "update_check": {
      if (!state.filesTotal) return <Working text={t.comparing} />;
      const done = state.filesDone ?? 0;
      return (
        <Progress
          eyebrow={t.checkEyebrow}
          value={done / state.filesTotal}
          file={state.currentFile || t.noFile}
          count={`${done} / ${state.filesTotal}`}
          hint={t.checkHint}
        />
      );
    }
    case "prereqs_install":
      return (
        <div className="flex flex-col gap-3">
          <p className="text-eyebrow">{t.installingEyebrow}</p>
          <p className="text-[16px] font-medium text-fg-strong">{state.current}</p>
          <ProgressBar indeterminate />
        </div>
      );
    case "update_apply":
      return (
        <Progress
          eyebrow={t.applyEyebrow}
          value={state.total === 0 ? 0 : state.done / state.total}
          file={state.currentFile || t.noFile}
          count={`${formatBytes(state.bytesDone)} / ${formatBytes(state.bytesTotal)}`}
          hint={`${state.done} / ${state.total}${t.applyFiles}`}
        />
      );
    case "ready":
      return (
        <div className="flex items-center gap-5">
          <PlayButton onClick={actions.play} />
          <p className="max-w-[28ch] text-[12.5px] leading-relaxed text-fg-muted">{t.readyHint}</p>
        </div>
      );
    case "launching":
      return (
        <div className="flex items-center gap-2.5">
          <Spinner size={16} className="text-accent" />
          <span className="text-[13.5px] text-fg-strong">{t.launching}</span>
        </div>
      );
    case "launched":
      return (
        <div className="flex items-center gap-4">
          <span className="inline-flex h-9 items-center gap-2 rounded-full bg-success/15 px-4 text-[13px] font-medium text-success">
            <ArrowSquareOutIcon size={13} weight="fill" />
            {t.launched}
          </span>
          <span className="text-[12px] text-fg-faint">{t.launchedHint}</span>
        </div>
      );
    case "skyrim_missing":
      return (
        <Problem
          tone="warn"
          title={t.missingTitle}
          text={state.suggestion}
          action={
            <Button variant="secondary" size="sm" onClick={actions.detect}>
              {t.retryDetection}
            </Button>
          }
        />
      );
    case "error":
      return (
        <Problem
          tone="danger"
          title={t.errorTitle}
          text={state.message}
          action={
            state.recoverable ? (
              <Button variant="secondary" size="sm" onClick={actions.retry}>
                {t.retry}
              </Button>
            ) : undefined
          }
        />
      );
    default:
      return assertNever(state);
  }
}

export function StatePanel({ state, actions }: { state: PlayState; actions: PlayActions }) {
  const wide = state.kind === "update_check" || state.kind === "update_apply";
  return (
    <motion.div
      data-state={state.kind}
      {...motionFor(state)}
      className={cn("w-full", wide ? "max-w-[520px]" : "max-w-[460px]")}
    >
      {content(state, actions)}
    </motion.div>
  );
}
