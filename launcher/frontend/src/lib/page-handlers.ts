// What the shell's window does for the page's own elements: presses on a drag region move or
// maximise the window, and clicks on outside links open them in the system's handler.
import { rejectionText, type Backend } from "./backend";

/** Spread onto an element so that presses directly on it move the window. */
export const dragRegion = { "data-drag-region": "" } as const;
const dragRegionAttribute = "data-drag-region";

function isExternalUrl(url: string): boolean {
  return /^(https?|mailto|tel):/i.test(url);
}

/** The shell's drag region and link handling; returns a function that removes them. */
export function installPageHandlers(doc: Document, backend: Backend): () => void {
  const ignore = (e: unknown) => console.warn(rejectionText(e));

  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute(dragRegionAttribute)) return;
    e.preventDefault();
    if (e.detail === 2) backend.currentWindow.internalToggleMaximize().catch(ignore);
    else backend.currentWindow.startDragging().catch(ignore);
  };

  const onClick = (e: MouseEvent) => {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    const anchor = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!(anchor instanceof HTMLAnchorElement) || !isExternalUrl(anchor.href)) return;
    if (e.ctrlKey || e.shiftKey) {
      e.preventDefault();
      backend.openUrl(anchor.href).catch(ignore);
    } else if (anchor.target === "_blank") {
      e.preventDefault();
      backend.shellOpen(anchor.href).catch(ignore);
    }
  };

  doc.addEventListener("mousedown", onMouseDown);
  doc.addEventListener("click", onClick);
  return () => {
    doc.removeEventListener("mousedown", onMouseDown);
    doc.removeEventListener("click", onClick);
  };
}
