// The window's own title bar: the product's identity and version, the server pill, the window
// buttons, and the drag region that moves the frameless window.
import { useEffect, useState, type ReactNode } from "react";
import { LogoMark } from "../../components/ui/logo-mark";
import { MinusIcon, SquareIcon, XIcon } from "../../components/ui/icons";
import { currentWindow, getVersion, rejectionText } from "../../lib/backend";
import { dragRegion } from "../../lib/page-handlers";
import { cn } from "../../lib/cn";
import { texts } from "../../lib/texts";
import { ServerPill } from "./server-pill";

function useAppVersion(): string {
  const [version, setVersion] = useState("");
  useEffect(() => {
    let cancelled = false;
    getVersion()
      .then((v) => {
        if (!cancelled) setVersion(v);
      })
      .catch((e: unknown) => console.warn(`version unavailable: ${rejectionText(e)}`));
    return () => {
      cancelled = true;
    };
  }, []);
  return version;
}

interface WindowButtonProps {
  label: string;
  tone: "plain" | "close";
  action: () => Promise<void>;
  children: ReactNode;
}

// A failed window operation shows nothing: the window simply stays as it is.
function WindowButton({ label, tone, action, children }: WindowButtonProps) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      onClick={() => action().catch((e: unknown) => console.warn(`${label} failed: ${rejectionText(e)}`))}
      className={cn(
        "flex h-7 w-9 items-center justify-center text-fg-muted transition-colors",
        tone === "close" ? "hover:bg-danger/15 hover:text-danger" : "hover:bg-surface-2 hover:text-fg-strong",
      )}
    >
      {children}
    </button>
  );
}

export function TitleBar() {
  const version = useAppVersion();
  return (
    <header
      {...dragRegion}
      className="relative z-10 flex h-11 shrink-0 items-center border-b border-border bg-shell px-3 select-none"
    >
      <div className="flex items-center gap-2">
        <LogoMark size={18} />
        <span className="text-[13px] font-medium tracking-tight text-fg-strong">{texts.product}</span>
        {version !== "" && (
          <span className="text-mono text-[11px] text-fg-faint">{`${texts.titleBar.versionPrefix}${version}`}</span>
        )}
      </div>
      <div {...dragRegion} className="h-full flex-1" />
      <div className="flex items-center gap-3">
        <ServerPill />
        <div className="flex items-center">
          <WindowButton label={texts.titleBar.minimize} tone="plain" action={currentWindow.minimize}>
            <MinusIcon size={11} weight="bold" />
          </WindowButton>
          <WindowButton label={texts.titleBar.maximize} tone="plain" action={currentWindow.toggleMaximize}>
            <SquareIcon size={10} weight="bold" />
          </WindowButton>
          <WindowButton label={texts.titleBar.close} tone="close" action={currentWindow.close}>
            <XIcon size={12} weight="bold" />
          </WindowButton>
        </div>
      </div>
    </header>
  );
}
