import { afterEach, describe, expect, it } from "vitest";
import { fakeShell } from "../test/fake-shell";
import { installPageHandlers } from "./page-handlers";

describe("drag region and links", () => {
  function page() {
    const shell = fakeShell();
    document.body.replaceChildren();
    const remove = installPageHandlers(document, shell.backend);
    return { shell, remove };
  }

  function element<K extends keyof HTMLElementTagNameMap>(
    tag: K,
    attributes: Record<string, string>,
    ...children: Array<Node | string>
  ) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
    node.append(...children);
    return node;
  }

  afterEach(() => {
    document.body.replaceChildren();
  });

  it("moves the window on a press and toggles maximise on a double click, only on the region itself", () => {
    const { shell, remove } = page();
    const name = element("span", {}, "Brannoc Embervale");
    const region = element("header", { "data-drag-region": "" }, name);
    document.body.append(region);
    const press = (target: Element, init: MouseEventInit) =>
      target.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true, ...init }));
    press(region, { button: 0, detail: 1 });
    press(region, { button: 0, detail: 2 });
    press(name, { button: 0, detail: 1 });
    press(region, { button: 2, detail: 1 });
    expect(shell.sent.map((c) => c.cmd)).toEqual([
      "plugin:window|start_dragging",
      "plugin:window|internal_toggle_maximize",
    ]);
    remove();
    press(region, { button: 0, detail: 1 });
    expect(shell.sent).toHaveLength(2);
  });

  it("opens outside links through the shell and leaves every other click alone", () => {
    const blank = { target: "_blank" };
    const cases: Array<{
      href: string;
      attributes?: Record<string, string>;
      nested?: boolean;
      click?: MouseEventInit;
      cmd?: string;
      args?: unknown;
    }> = [
      {
        href: "https://discord.example/x",
        attributes: blank,
        cmd: "plugin:shell|open",
        args: { path: "https://discord.example/x" },
      },
      { href: "mailto:ana@b.c", attributes: blank, cmd: "plugin:shell|open", args: { path: "mailto:ana@b.c" } },
      { href: "tel:123", attributes: blank, nested: true, cmd: "plugin:shell|open", args: { path: "tel:123" } },
      { href: "https://a.b/", click: { ctrlKey: true }, cmd: "plugin:opener|open_url", args: { url: "https://a.b/" } },
      { href: "HTTP://a.b", click: { shiftKey: true }, cmd: "plugin:opener|open_url", args: { url: "http://a.b/" } },
      // A link that opens in a new window goes to the shell's opener even with Ctrl or Shift held.
      {
        href: "http://a.b/",
        attributes: blank,
        click: { shiftKey: true },
        cmd: "plugin:shell|open",
        args: { path: "http://a.b/" },
      },
      { href: "https://a.b/" },
      { href: "https://a.b/", attributes: blank, click: { altKey: true } },
      { href: "https://a.b/", attributes: blank, click: { metaKey: true } },
      { href: "https://a.b/", attributes: blank, click: { button: 1 } },
      { href: "javascript:void(0)", attributes: blank },
      { href: "file:///etc/passwd", attributes: blank },
    ];
    for (const c of cases) {
      const { shell, remove } = page();
      const label = element("b", {}, "link");
      const anchor = element("a", { href: c.href, ...c.attributes }, label);
      document.body.append(anchor);
      // Keep jsdom from navigating on the clicks the handler leaves alone.
      document.addEventListener("click", (e) => e.preventDefault(), { once: true });
      (c.nested ? label : anchor).dispatchEvent(
        new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...c.click }),
      );
      expect(
        shell.sent.map((s) => [s.cmd, s.args]),
        JSON.stringify(c),
      ).toEqual(c.cmd === undefined ? [] : [[c.cmd, c.args]]);
      remove();
    }
  });

  it("leaves a click that the page already handled", () => {
    const { shell, remove } = page();
    const anchor = element("a", { href: "https://a.b/", target: "_blank" }, "a");
    document.body.append(anchor);
    anchor.addEventListener("click", (e) => e.preventDefault());
    anchor.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
    expect(shell.sent).toEqual([]);
    remove();
  });
});
