import { describe, expect, it } from "vitest";
import { cn } from "./cn";

describe("cn", () => {
  it("keeps the later class of one group, including the theme's colour names", () => {
    const cases: Array<[string[], string]> = [
      [["h-10", "h-12"], "h-12"],
      [["bg-surface", "bg-surface-2"], "bg-surface-2"],
      [["bg-surface-2", "bg-surface"], "bg-surface"],
      [["text-fg", "text-fg-strong"], "text-fg-strong"],
      [["border-border", "border-border-strong"], "border-border-strong"],
      [["hover:bg-danger/15", "hover:bg-surface-2"], "hover:bg-surface-2"],
    ];
    for (const [input, output] of cases) expect(cn(...input), input.join(" + ")).toBe(output);
  });

  it("keeps the theme's text classes beside a size and a colour", () => {
    expect(cn("text-eyebrow", "text-fg-muted")).toBe("text-eyebrow text-fg-muted");
    expect(cn("text-mono", "text-[11px]", "text-fg-faint")).toBe("text-mono text-[11px] text-fg-faint");
  });

  it("skips falsy values and takes arrays and objects", () => {
    expect(cn("a", false, null, undefined, "", 0, ["b", ["c"]], { d: true, e: false })).toBe("a b c d");
  });
});
