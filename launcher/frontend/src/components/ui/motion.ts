// Animation presets shared by the views.
import type { Transition, Variants } from "framer-motion";

export const springSnappy: Transition = { type: "spring", stiffness: 320, damping: 28 };
export const springGentle: Transition = { type: "spring", stiffness: 120, damping: 22 };
export const springProgress: Transition = { type: "spring", stiffness: 100, damping: 24 };

/** Views enter with these two states, driven by `springGentle`. */
export const fadeUp: Variants = {
  initial: { opacity: 0, y: 8 },
  shown: { opacity: 1, y: 0 },
};
