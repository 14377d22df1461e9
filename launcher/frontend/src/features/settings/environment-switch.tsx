// The server switch: production or test, kept in the environment store and written at once into
// the game folder's client settings when there is a game folder.
import { useRef, useState } from "react";
import { CheckCircleIcon, WarningIcon } from "../../components/ui/icons";
import { Spinner } from "../../components/ui/spinner";
import { assertNever } from "../../lib/assert-never";
import { invoke, rejectionText } from "../../lib/backend";
import { cn } from "../../lib/cn";
import type { Environment } from "../../lib/environment-presets";
import { presetFor, setEnvironment, useEnvironment } from "../../lib/environment-store";
import { texts } from "../../lib/texts";

const t = texts.settings;

export type SaveStatus =
  { kind: "idle" } | { kind: "saving" } | { kind: "saved"; env: Environment } | { kind: "error"; message: string };

const options: ReadonlyArray<{ env: Environment; label: string; sub: string; dot: string; dotIdle: string }> = [
  { env: "prod", label: t.prodLabel, sub: t.prodSub, dot: "bg-success", dotIdle: "bg-success/40" },
  { env: "test", label: t.testLabel, sub: t.testSub, dot: "bg-warn", dotIdle: "bg-warn/40" },
];

function Status({ status }: { status: SaveStatus }) {
  switch (status.kind) {
    case "idle":
      return null;
    case "saving":
      return (
        <span className="flex items-center gap-1.5 text-fg-muted">
          <Spinner size={12} />
          {t.saving}
        </span>
      );
    case "saved":
      return (
        <span className="flex items-center gap-1.5 text-success">
          <CheckCircleIcon size={12} weight="fill" aria-hidden="true" />
          {t.saved}
        </span>
      );
    case "error":
      return (
        <span className="flex min-w-0 items-center gap-1.5 text-danger">
          <WarningIcon size={12} weight="fill" aria-hidden="true" className="shrink-0" />
          <span className="max-w-[260px] truncate">{status.message}</span>
        </span>
      );
    default:
      return assertNever(status);
  }
}

export function EnvironmentSwitch({ installPath }: { installPath: string | undefined }) {
  const environment = useEnvironment();
  const [status, setStatus] = useState<SaveStatus>({ kind: "idle" });
  // Only the latest choice may set the status.
  const latest = useRef(0);

  async function choose(env: Environment) {
    if (env === environment) return;
    setEnvironment(env);
    const turn = ++latest.current;
    if (installPath === undefined) {
      setStatus({ kind: "saved", env });
      return;
    }
    setStatus({ kind: "saving" });
    try {
      await invoke("write_client_settings", { installPath, prefs: presetFor(env) });
      if (turn === latest.current) setStatus({ kind: "saved", env });
    } catch (e) {
      if (turn === latest.current) setStatus({ kind: "error", message: rejectionText(e) });
    }
  }

  const preset = presetFor(environment);
  return (
    <div className="border-t border-border py-5">
      <div className="mb-2 flex items-center justify-between gap-3">
        <span className="text-[12px] font-medium tracking-tight text-fg-muted">{t.server}</span>
        <span className="flex min-w-0 items-center gap-1.5 text-[11.5px]" data-save-status={status.kind}>
          <Status status={status} />
        </span>
      </div>
      <div className="flex gap-1 rounded-[10px] border border-border bg-inset p-1">
        {options.map((o) => {
          const chosen = o.env === environment;
          return (
            <button
              key={o.env}
              type="button"
              aria-pressed={chosen}
              onClick={() => void choose(o.env)}
              className={cn(
                "ring-focus flex flex-1 items-center justify-center gap-2 rounded-lg px-3 py-2 text-[13px] transition-colors",
                chosen
                  ? "bg-surface-2 text-fg-strong shadow-sm"
                  : "text-fg-muted hover:bg-surface-2/60 hover:text-fg-strong",
              )}
            >
              <span className={cn("h-2 w-2 rounded-full", chosen ? o.dot : o.dotIdle)} aria-hidden="true" />
              <span className="font-medium">{o.label}</span>
              <span className="text-mono text-[11px] text-fg-faint">{o.sub}</span>
            </button>
          );
        })}
      </div>
      <p className="text-mono mt-2 truncate text-[11.5px] text-fg-faint" data-preset-line="">
        {t.presetLine(preset.server_ip, preset.server_port, preset.server_master_key)}
      </p>
    </div>
  );
}
