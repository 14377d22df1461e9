// Joins class names; of two Tailwind classes of one group only the later one stays, so a
// caller's class overrides a component's default.
import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
