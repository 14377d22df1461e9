// The Settings view's manual launcher update: a check button with its own updater instance and
// the status beside it.
import { ArrowsClockwiseIcon, CheckCircleIcon, WarningIcon } from "../../components/ui/icons";
import { Button } from "../../components/ui/button";
import { Spinner } from "../../components/ui/spinner";
import { percentOf, useLauncherUpdater, type LauncherUpdateState } from "../../hooks/use-launcher-updater";
import { assertNever } from "../../lib/assert-never";
import { texts } from "../../lib/texts";

const t = texts.settings;

function buttonLabel(state: LauncherUpdateState): string {
  switch (state.kind) {
    case "checking":
      return t.checking;
    case "downloading":
      return t.downloading(percentOf(state.progress));
    case "idle":
    case "up-to-date":
    case "available":
    case "ready":
    case "error":
      return t.check;
    default:
      return assertNever(state);
  }
}

function UpdateStatus({ state }: { state: LauncherUpdateState }) {
  switch (state.kind) {
    case "idle":
    case "checking":
    case "downloading":
      return null;
    case "up-to-date":
      return (
        <span className="flex items-center gap-1.5 text-success">
          <CheckCircleIcon size={14} weight="fill" aria-hidden="true" />
          {t.upToDate}
        </span>
      );
    case "available":
      return (
        <span className="flex items-center gap-1.5 text-accent-fg">
          <ArrowsClockwiseIcon size={14} aria-hidden="true" />
          <span>
            {t.availablePrefix}
            <span className="text-mono">{state.version}</span>
            {t.availableSuffix}
          </span>
        </span>
      );
    case "ready":
      return (
        <span className="flex items-center gap-1.5 text-success">
          <CheckCircleIcon size={14} weight="fill" aria-hidden="true" />
          <span>
            {t.readyPrefix}
            <span className="text-mono">{state.version}</span>
            {t.readySuffix}
          </span>
        </span>
      );
    case "error":
      return (
        <span className="flex min-w-0 max-w-[260px] items-center gap-1.5 text-danger">
          <WarningIcon size={14} weight="fill" aria-hidden="true" className="shrink-0" />
          <span className="truncate">
            {t.errorPrefix}
            <span className="text-fg-muted">{state.message}</span>
          </span>
        </span>
      );
    default:
      return assertNever(state);
  }
}

export function LauncherUpdateSection() {
  const { state, installing, manualCheck } = useLauncherUpdater(false);
  const busy = state.kind === "checking" || state.kind === "downloading";
  return (
    <section>
      <h2 className="mb-1 text-[14px] font-medium text-fg-strong">{t.updateTitle}</h2>
      <p className="mb-4 max-w-[44ch] text-[12.5px] leading-relaxed text-fg-muted">{t.updateText}</p>
      <div className="flex items-center gap-3">
        <Button
          variant="secondary"
          size="md"
          disabled={busy || installing}
          onClick={() => void manualCheck()}
          iconLeading={busy ? <Spinner size={14} /> : <ArrowsClockwiseIcon size={14} aria-hidden="true" />}
        >
          {buttonLabel(state)}
        </Button>
        <span className="flex min-w-0 items-center gap-1.5 text-[12px]" data-update-status={state.kind}>
          <UpdateStatus state={state} />
        </span>
      </div>
    </section>
  );
}
