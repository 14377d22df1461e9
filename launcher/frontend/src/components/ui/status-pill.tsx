// A rounded label led by a status dot of its tone.
import type { ReactNode } from "react";
import { cn } from "../../lib/cn";
import { StatusDot, type DotTone } from "./status-dot";

export type PillTone = "online" | "offline" | "info";

const tones: Record<PillTone, { className: string; dot: DotTone }> = {
  online: { className: "bg-success/15 text-success", dot: "online" },
  offline: { className: "bg-fg-faint/10 text-fg-muted", dot: "offline" },
  info: { className: "bg-fg/5 text-fg-muted", dot: "idle" },
};

interface StatusPillProps {
  tone?: PillTone;
  showDot?: boolean;
  className?: string;
  children: ReactNode;
}

export function StatusPill({ tone = "info", showDot = true, className, children }: StatusPillProps) {
  const { className: toneClass, dot } = tones[tone];
  return (
    <span
      data-tone={tone}
      className={cn(
        "inline-flex h-7 items-center gap-1.5 rounded-full px-3 text-[12px] font-medium tracking-tight whitespace-nowrap",
        toneClass,
        className,
      )}
    >
      {showDot && <StatusDot tone={dot} />}
      {children}
    </span>
  );
}
