import { describe, expect, it } from "vitest";
import { formatBytes } from "./format-bytes";

describe("formatBytes", () => {
  it("switches unit at each power of 1024 and never rounds up into the next unit", () => {
    const cases: Array<[number, string]> = [
      [0, "0 B"],
      [512, "512 B"],
      [1023, "1023 B"],
      [1024, "1.0 KB"],
      [1536, "1.5 KB"],
      [1024 * 1024 - 1, "1024.0 KB"],
      [1024 * 1024, "1.0 MB"],
      [186 * 1024 * 1024, "186.0 MB"],
      [1024 * 1024 * 1024, "1.00 GB"],
      [5.5 * 1024 * 1024 * 1024, "5.50 GB"],
    ];
    for (const [bytes, text] of cases) expect(formatBytes(bytes), String(bytes)).toBe(text);
  });
});
