// The Home view's backdrop: eleven faint contour lines in the accent colour, drifting slowly.
import { motion } from "framer-motion";
import { memo } from "react";

const lineCount = 11;

/** The points attribute of each line, on a 960 × 640 view box. */
export function topoLines(): string[] {
  const lines: string[] = [];
  for (let i = 0; i < lineCount; i++) {
    const base = 280 + 24 * i;
    const amplitude = 18 + 6 * (i % 3);
    const phase = (0.7 * i) % (2 * Math.PI);
    const points: string[] = [];
    for (let x = -40; x <= 1000; x += 24) {
      const y = base + Math.sin(x / 200 + phase) * amplitude + Math.cos(x / 90 + 1.6 * phase) * 0.35 * amplitude;
      points.push(`${x},${y.toFixed(1)}`);
    }
    lines.push(points.join(" "));
  }
  return lines;
}

const lines = topoLines();

export const TopoBackground = memo(function TopoBackground() {
  return (
    <motion.svg
      aria-hidden="true"
      viewBox="0 0 960 640"
      preserveAspectRatio="none"
      className="pointer-events-none absolute inset-0 h-full w-full"
      animate={{ x: ["0%", "-1.5%", "0%"] }}
      transition={{ duration: 60, ease: "linear", repeat: Infinity }}
    >
      <defs>
        <linearGradient id="topo-fade" x1="0" y1="0" x2="0" y2="1">
          <stop offset="0%" stopColor="#d97706" stopOpacity={0.04} />
          <stop offset="60%" stopColor="#d97706" stopOpacity={0.1} />
          <stop offset="100%" stopColor="#d97706" stopOpacity={0.02} />
        </linearGradient>
      </defs>
      {lines.map((points, i) => (
        <polyline
          key={i}
          points={points}
          fill="none"
          stroke="url(#topo-fade)"
          strokeWidth={1}
          opacity={0.5 + (0.5 * i) / lineCount}
        />
      ))}
    </motion.svg>
  );
});
