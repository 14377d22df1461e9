import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MotionGlobalConfig } from "framer-motion";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../../lib/backend";
import { DiagnoseView } from "./diagnose-view";

vi.mock("../../lib/backend", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../lib/backend")>()),
  invoke: vi.fn(),
}));

MotionGlobalConfig.skipAnimations = true;

const notFound = "No encontramos Skyrim Special Edition. Instalalo desde Steam — o decinos dónde está.";
const zip = "/home/ana/.local/share/BrannocEmbervale/diagnose-20250101-120000.zip";

let calls: Array<{ cmd: string; args: unknown }> = [];
let answers: Record<string, (args: unknown) => unknown> = {};

async function settle() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

const state = () => document.querySelector("[data-diagnose-state]")?.getAttribute("data-diagnose-state");

beforeEach(() => {
  calls = [];
  vi.mocked(invoke).mockReset();
  vi.mocked(invoke).mockImplementation((async (cmd: string, args?: unknown) => {
    calls.push({ cmd, args });
    return answers[cmd]!(args);
  }) as typeof invoke);
});

afterEach(cleanup);

describe("DiagnoseView", () => {
  it("detects, then collects with the game folder, and shows the uploaded bundle", async () => {
    answers = {
      detect_skyrim: () => ({ install_path: "/games/SSE" }),
      collect_diagnose: () => ({ zip_path: zip, uploaded: true, upload_error: null }),
    };
    render(<DiagnoseView />);
    expect(screen.getByText("Reportar un problema")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Recolectar y enviar/ }));
    expect(screen.getByText("Comprimiendo logs…")).toBeTruthy();
    await settle();
    expect(calls).toEqual([
      { cmd: "detect_skyrim", args: undefined },
      { cmd: "collect_diagnose", args: { installPath: "/games/SSE" } },
    ]);
    expect(state()).toBe("success");
    expect(screen.getByText("Reporte subido")).toBeTruthy();
    expect(screen.getByText("#diagnose-20250101-120000.zip")).toBeTruthy();
    expect(screen.getByText(zip)).toBeTruthy();
  });

  it.each([
    ["the detection", { detect_skyrim: () => Promise.reject(new Error(notFound)) }, notFound, ["detect_skyrim"]],
    [
      "the collection",
      {
        detect_skyrim: () => ({ install_path: "/games/SSE" }),
        collect_diagnose: () => Promise.reject(new Error("No space left on device (os error 28)")),
      },
      "No space left on device (os error 28)",
      ["detect_skyrim", "collect_diagnose"],
    ],
    [
      "the upload",
      {
        detect_skyrim: () => ({ install_path: "/games/SSE" }),
        collect_diagnose: () => ({ zip_path: zip, uploaded: false, upload_error: "HTTP 500 Internal Server Error" }),
      },
      "HTTP 500 Internal Server Error",
      ["detect_skyrim", "collect_diagnose"],
    ],
  ])("shows a failure of %s and runs every step again on retry", async (_stage, script, message, names) => {
    answers = script;
    render(<DiagnoseView />);
    fireEvent.click(screen.getByRole("button", { name: /Recolectar y enviar/ }));
    await settle();
    expect(screen.getByText("No se pudo subir")).toBeTruthy();
    expect(screen.getByText(message)).toBeTruthy();
    expect(calls.map((c) => c.cmd)).toEqual(names);

    calls = [];
    fireEvent.click(screen.getByRole("button", { name: "Reintentar" }));
    expect(screen.getByText("Comprimiendo logs…")).toBeTruthy();
    await settle();
    expect(calls.map((c) => c.cmd)).toEqual(names);
  });

  it("starts idle again after being left mid-run, and drops the late answer", async () => {
    let finish: (v: unknown) => void = () => undefined;
    answers = {
      detect_skyrim: () => ({ install_path: "/games/SSE" }),
      collect_diagnose: () => new Promise((resolve) => (finish = resolve)),
    };
    const first = render(<DiagnoseView />);
    fireEvent.click(screen.getByRole("button", { name: /Recolectar y enviar/ }));
    await settle();
    first.unmount();
    render(<DiagnoseView />);
    await act(async () => finish({ zip_path: zip, uploaded: true, upload_error: null }));
    await settle();
    expect(state()).toBe("idle");
    expect(screen.getByText("Reportar un problema")).toBeTruthy();
  });
});
