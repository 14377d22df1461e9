// Animation presets shared by the views.
import type { Transition } from "framer-motion";

export const springSnappy: Transition = { type: "spring", stiffness: 320, damping: 28 };
