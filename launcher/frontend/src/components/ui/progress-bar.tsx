// A thin progress track: an accent fill springing to the value, and a light band crossing it.
// Indeterminate shows the band alone.
import { motion } from "framer-motion";
import { memo } from "react";
import { cn } from "../../lib/cn";
import { springProgress } from "./motion";

interface ProgressBarProps {
  value?: number;
  indeterminate?: boolean;
  className?: string;
}

function clamp(value: number): number {
  if (Number.isNaN(value)) return 0;
  return Math.min(1, Math.max(0, value));
}

export const ProgressBar = memo(function ProgressBar({
  value = 0,
  indeterminate = false,
  className,
}: ProgressBarProps) {
  const fraction = clamp(value);
  return (
    <div
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={indeterminate ? undefined : Math.round(fraction * 100)}
      className={cn("relative h-1 w-full overflow-hidden rounded-full bg-inset", className)}
    >
      {!indeterminate && (
        <motion.div
          data-progress-fill=""
          className="absolute inset-y-0 left-0 rounded-full bg-accent"
          initial={false}
          animate={{ width: `${fraction * 100}%` }}
          transition={springProgress}
        />
      )}
      <div className="progress-shimmer pointer-events-none absolute inset-y-0 left-0" />
    </div>
  );
});
