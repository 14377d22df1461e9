// The large PLAY button: an amber gradient whose glow breathes while the pointer is away.
import { motion } from "framer-motion";
import { useState } from "react";
import { CaretRightIcon, PlayIcon } from "../../components/ui/icons";
import { texts } from "../../lib/texts";

const restingShadow = "0 18px 44px -18px rgba(217, 119, 6, 0.6)";
const raisedShadow = "0 22px 56px -18px rgba(217, 119, 6, 0.85)";

interface PlayButtonProps {
  onClick(): void;
  disabled?: boolean;
}

export function PlayButton({ onClick, disabled = false }: PlayButtonProps) {
  const [hovered, setHovered] = useState(false);
  return (
    <motion.button
      type="button"
      onClick={onClick}
      disabled={disabled}
      onHoverStart={() => setHovered(true)}
      onHoverEnd={() => setHovered(false)}
      whileTap={{ scale: 0.98 }}
      animate={
        hovered ? { boxShadow: raisedShadow, y: -1 } : { boxShadow: [restingShadow, raisedShadow, restingShadow], y: 0 }
      }
      transition={
        hovered
          ? { type: "spring", stiffness: 300, damping: 26 }
          : {
              boxShadow: { duration: 2.4, ease: "easeInOut", repeat: Infinity },
              y: { type: "spring", stiffness: 300, damping: 26 },
            }
      }
      className="ring-focus inline-flex h-14 shrink-0 items-center gap-3 rounded-[14px] border border-amber-500/40 bg-linear-to-b from-accent to-amber-700 px-12 text-[16px] font-semibold tracking-tight text-amber-50 disabled:pointer-events-none disabled:opacity-50"
    >
      <PlayIcon size={18} weight="fill" />
      {texts.home.play}
      <CaretRightIcon size={14} weight="bold" className="opacity-70" />
    </motion.button>
  );
}
