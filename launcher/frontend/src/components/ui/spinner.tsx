// A turning spinner, one turn a second.
import { cn } from "../../lib/cn";
import { SpinnerIcon } from "./icons";

export function Spinner({ size = 14, className }: { size?: number; className?: string }) {
  return (
    <SpinnerIcon size={size} weight="bold" aria-hidden="true" className={cn("shrink-0 animate-spin", className)} />
  );
}
