// The product's mark as an inline vector image.
import { cn } from "../../lib/cn";

interface LogoMarkProps {
  size?: number;
  className?: string;
}

export function LogoMark({ size = 28, className }: LogoMarkProps) {
  return (
    <svg width={size} height={size} viewBox="0 0 28 28" aria-hidden="true" className={cn("shrink-0", className)}>
      <rect x="1" y="1" width="26" height="26" rx="9" fill="var(--bg-shell)" stroke="var(--border)" />
      <path
        d="M9 19 L13.2 8 L16 14 L17.6 11.5 L19.5 19"
        fill="none"
        stroke="var(--accent)"
        strokeWidth="1.6"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
      <circle cx="20.5" cy="9" r="1.4" fill="var(--success)" />
    </svg>
  );
}
