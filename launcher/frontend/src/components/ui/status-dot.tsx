// A small round status mark. Online and active dots breathe unless the caller says otherwise.
import { memo } from "react";
import { cn } from "../../lib/cn";

export type DotTone = "online" | "offline" | "active" | "idle";

const toneClass: Record<DotTone, string> = {
  online: "bg-success",
  offline: "bg-fg-faint",
  active: "bg-accent",
  idle: "border border-fg-faint bg-transparent",
};

interface StatusDotProps {
  tone?: DotTone;
  size?: number;
  pulse?: boolean;
  className?: string;
}

export const StatusDot = memo(function StatusDot({ tone = "idle", size = 8, pulse, className }: StatusDotProps) {
  const pulsing = pulse ?? (tone === "online" || tone === "active");
  return (
    <span
      aria-hidden="true"
      data-tone={tone}
      style={{ width: size, height: size }}
      className={cn("inline-block shrink-0 rounded-full", toneClass[tone], pulsing && "dot-breathing", className)}
    />
  );
});
