// Shows one child keyed by `viewKey`. On a change the leaving child fades out moving up, and
// only then does the entering one fade in from below; the same key keeps the child mounted.
import { AnimatePresence, motion } from "framer-motion";
import type { ReactNode } from "react";
import { cn } from "../../lib/cn";

const transition = { duration: 0.18, ease: "easeOut" } as const;

interface ViewTransitionProps {
  viewKey: string;
  className?: string;
  children: ReactNode;
}

export function ViewTransition({ viewKey, className, children }: ViewTransitionProps) {
  return (
    <AnimatePresence mode="wait" initial={false}>
      <motion.div
        key={viewKey}
        className={cn("h-full w-full", className)}
        initial={{ opacity: 0, y: 6 }}
        animate={{ opacity: 1, y: 0 }}
        exit={{ opacity: 0, y: -6 }}
        transition={transition}
      >
        {children}
      </motion.div>
    </AnimatePresence>
  );
}
