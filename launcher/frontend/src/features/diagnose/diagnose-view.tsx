// The Diagnose view: one card that finds the game folder, has the back end collect and upload a
// diagnostics bundle, and shows that it went up or why not.
import { AnimatePresence, motion } from "framer-motion";
import { useEffect, useRef, useState } from "react";
import { Button } from "../../components/ui/button";
import { ArrowRightIcon, CheckCircleIcon, CopyIcon, StethoscopeIcon, WarningIcon } from "../../components/ui/icons";
import { fadeUp, springGentle } from "../../components/ui/motion";
import { ProgressBar } from "../../components/ui/progress-bar";
import { Spinner } from "../../components/ui/spinner";
import { assertNever } from "../../lib/assert-never";
import { invoke, rejectionText } from "../../lib/backend";
import { texts } from "../../lib/texts";
import type { DiagnoseResult } from "../../types/diagnose-result";

const t = texts.diagnose;
const copiedMs = 1_800;

export type DiagnoseState =
  { kind: "idle" } | { kind: "running" } | { kind: "success"; zipPath: string } | { kind: "error"; message: string };

/** Detects the game, then collects and uploads a new bundle. */
export async function runReport(): Promise<DiagnoseState> {
  let installPath: string;
  try {
    installPath = (await invoke("detect_skyrim")).install_path;
  } catch (e) {
    return { kind: "error", message: rejectionText(e) };
  }
  let result: DiagnoseResult;
  try {
    result = await invoke("collect_diagnose", { installPath });
  } catch (e) {
    return { kind: "error", message: rejectionText(e) };
  }
  if (!result.uploaded) return { kind: "error", message: result.upload_error ?? "" };
  return { kind: "success", zipPath: result.zip_path };
}

/** The bundle's file name, whatever the separator of the path. */
function fileName(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}

function Badge({ kind }: { kind: DiagnoseState["kind"] }) {
  const icon = (() => {
    switch (kind) {
      case "idle":
        return <StethoscopeIcon size={26} className="text-fg-muted" aria-hidden="true" />;
      case "running":
        return <Spinner size={26} className="text-accent" />;
      case "success":
        return <CheckCircleIcon size={26} weight="fill" className="text-success" aria-hidden="true" />;
      case "error":
        return <WarningIcon size={26} weight="fill" className="text-danger" aria-hidden="true" />;
      default:
        return assertNever(kind);
    }
  })();
  // Idle and running fade out in place; success and error simply go.
  const fadesOut = kind === "idle" || kind === "running";
  return (
    <div className="relative mx-auto mb-6 flex h-14 w-14 items-center justify-center rounded-full bg-surface-2">
      <AnimatePresence initial={false}>
        <motion.span
          key={kind}
          data-badge={kind}
          className="absolute inset-0 flex items-center justify-center"
          initial={kind === "success" ? { opacity: 0, scale: 0.6 } : { opacity: 0 }}
          animate={{ opacity: 1, scale: 1 }}
          exit={fadesOut ? { opacity: 0 } : { opacity: 0, transition: { duration: 0 } }}
          transition={springGentle}
        >
          {icon}
        </motion.span>
      </AnimatePresence>
    </div>
  );
}

function CopyBox({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  async function copy() {
    try {
      await navigator.clipboard.writeText(text);
    } catch (e) {
      console.warn(`copy failed: ${rejectionText(e)}`);
      return;
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), copiedMs);
  }
  return (
    <div className="mx-auto flex max-w-[360px] items-center gap-2">
      <div className="text-mono min-w-0 flex-1 truncate rounded-[10px] border border-border bg-inset px-3 py-2 text-left text-[12px] text-fg">
        {text}
      </div>
      <Button variant="secondary" size="sm" aria-label={t.copy} title={t.copy} onClick={() => void copy()}>
        {copied ? t.copied : <CopyIcon size={12} aria-hidden="true" />}
      </Button>
    </div>
  );
}

function Body({ state, start }: { state: DiagnoseState; start: () => void }) {
  switch (state.kind) {
    case "idle":
      return (
        <>
          <h1 className="mb-3 text-[24px] font-medium tracking-tight text-fg-strong">{t.title}</h1>
          <p className="mb-6 text-[13px] leading-relaxed text-fg-muted">{t.text}</p>
          <Button
            variant="primary"
            size="lg"
            onClick={start}
            iconTrailing={<ArrowRightIcon size={14} weight="bold" aria-hidden="true" />}
          >
            {t.start}
          </Button>
          <div className="mx-auto mt-8 flex max-w-[36ch] flex-col gap-1.5 text-left text-[12px] leading-relaxed text-fg-muted">
            <p className="text-eyebrow mb-2">{t.sentEyebrow}</p>
            {t.sentFolders.map((line) => (
              <p key={line} className="text-mono">
                {line}
              </p>
            ))}
            <p className="mt-3 text-fg-faint">{t.notSent}</p>
          </div>
        </>
      );
    case "running":
      return (
        <>
          <h1 className="mb-4 text-[20px] font-medium text-fg-strong">{t.running}</h1>
          <ProgressBar indeterminate />
        </>
      );
    case "success":
      return (
        <>
          <h1 className="mb-2 text-[20px] font-medium text-fg-strong">{t.success}</h1>
          <p className="text-mono mb-4 text-[12px] text-fg-faint">
            {t.ticketPrefix}
            {fileName(state.zipPath)}
          </p>
          <p className="mb-3 text-[12.5px] text-fg-muted">{t.share}</p>
          <CopyBox text={state.zipPath} />
        </>
      );
    case "error":
      return (
        <>
          <h1 className="mb-2 text-[20px] font-medium text-fg-strong">{t.failed}</h1>
          <p className="mb-5 text-[13px] text-fg-muted">{state.message}</p>
          <Button variant="secondary" size="md" onClick={start}>
            {t.retry}
          </Button>
        </>
      );
    default:
      return assertNever(state);
  }
}

export function DiagnoseView() {
  const [state, setState] = useState<DiagnoseState>({ kind: "idle" });
  // A report still running when the view is left finishes unseen.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  function start() {
    setState({ kind: "running" });
    void runReport().then((end) => {
      if (mounted.current) setState(end);
    });
  }

  return (
    <section data-view="diagnose" className="h-full overflow-y-auto overscroll-contain">
      <motion.div
        variants={fadeUp}
        initial="initial"
        animate="shown"
        transition={springGentle}
        className="mx-auto max-w-[480px] px-6 py-16 text-center"
        data-diagnose-state={state.kind}
      >
        <Badge kind={state.kind} />
        <Body state={state} start={start} />
      </motion.div>
    </section>
  );
}
