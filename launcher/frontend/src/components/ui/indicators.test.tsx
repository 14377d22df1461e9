import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ProgressBar } from "./progress-bar";
import { StatusDot } from "./status-dot";

afterEach(cleanup);

describe("ProgressBar", () => {
  it("clamps its value into the track and draws no fill when indeterminate", () => {
    const fill = (node: HTMLElement) => node.querySelector<HTMLElement>("[data-progress-fill]");
    const cases: Array<[number, string]> = [
      [1.5, "100%"],
      [-0.2, "0%"],
      [0.25, "25%"],
      [Number.NaN, "0%"],
    ];
    for (const [value, width] of cases) {
      const { container, unmount } = render(<ProgressBar value={value} />);
      expect(fill(container)?.style.width, String(value)).toBe(width);
      unmount();
    }
    const { container } = render(<ProgressBar value={0.5} indeterminate />);
    expect(fill(container)).toBeNull();
    expect(container.querySelector(".progress-shimmer")).not.toBeNull();
  });
});

describe("StatusDot", () => {
  it("breathes for online and active unless told otherwise; idle is hollow", () => {
    const cases: Array<[Parameters<typeof StatusDot>[0], boolean]> = [
      [{ tone: "online" }, true],
      [{ tone: "active" }, true],
      [{ tone: "online", pulse: false }, false],
      [{ tone: "offline" }, false],
      [{ tone: "idle" }, false],
      [{ tone: "idle", pulse: true }, true],
      [{}, false],
    ];
    for (const [props, pulsing] of cases) {
      const { container, unmount } = render(<StatusDot {...props} />);
      const dot = container.firstElementChild!;
      expect(dot.classList.contains("dot-breathing"), JSON.stringify(props)).toBe(pulsing);
      expect(dot.getAttribute("aria-hidden")).toBe("true");
      unmount();
    }
    const { container } = render(<StatusDot />);
    expect(container.firstElementChild!.className).toMatch(/\bborder\b.*bg-transparent/);
  });
});
