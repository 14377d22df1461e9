// Joins class names; of two Tailwind classes of one group only the later one stays, so a
// caller's class overrides a component's default. The theme's own colour names and text classes
// are registered, so that, say, `bg-surface` and `bg-surface-2` conflict while `text-eyebrow`
// and a text colour do not.
import { clsx, type ClassValue } from "clsx";
import { extendTailwindMerge } from "tailwind-merge";

const themeColors = [
  "shell",
  "surface",
  "surface-2",
  "inset",
  "fg-strong",
  "fg",
  "fg-muted",
  "fg-faint",
  "border",
  "border-strong",
  "accent",
  "accent-soft",
  "accent-fg",
  "success",
  "warn",
  "danger",
];

type ThemeClassGroup = "text-mono" | "text-eyebrow" | "surface-tile" | "ring-focus" | "dot-breathing" | "skeleton";

const merge = extendTailwindMerge<ThemeClassGroup>({
  extend: {
    theme: { color: themeColors },
    classGroups: {
      "text-mono": ["text-mono"],
      "text-eyebrow": ["text-eyebrow"],
      "surface-tile": ["surface-tile"],
      "ring-focus": ["ring-focus"],
      "dot-breathing": ["dot-breathing"],
      skeleton: ["skeleton"],
    },
  },
});

export function cn(...inputs: ClassValue[]): string {
  return merge(clsx(inputs));
}
