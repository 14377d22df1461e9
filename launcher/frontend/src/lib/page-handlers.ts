// What the shell's window does for the page's own elements: presses on a drag region move or
// maximise the window, and clicks on outside links open them in the system's handler.
import { rejectionText, type Backend } from "./backend";

/** Spread onto an element so that presses directly on it move the window. */
export const dragRegion = { "data-drag-region": "" } as const;
const dragRegionAttribute = "data-drag-region";

const externalSchemes = ["http:", "https:", "mailto:", "tel:"];

/** The link's address when it is one of the schemes the system's handler opens. */
function externalUrl(anchor: HTMLAnchorElement): string | undefined {
  let url: URL;
  try {
    url = new URL(anchor.href, anchor.ownerDocument.baseURI);
  } catch {
    return undefined;
  }
  return externalSchemes.includes(url.protocol) ? url.href : undefined;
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

  // The rules of the shell's own link script, in its order, so a link opens the same way whichever
  // of the two handles the click.
  const onClick = (e: MouseEvent) => {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    const anchor = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!(anchor instanceof HTMLAnchorElement)) return;
    const url = externalUrl(anchor);
    if (url === undefined) return;
    if (anchor.target === "_blank") {
      e.preventDefault();
      backend.shellOpen(url).catch(ignore);
    } else if (e.ctrlKey || e.shiftKey) {
      e.preventDefault();
      backend.openUrl(url).catch(ignore);
    }
  };

  doc.addEventListener("mousedown", onMouseDown);
  doc.addEventListener("click", onClick);
  return () => {
    doc.removeEventListener("mousedown", onMouseDown);
    doc.removeEventListener("click", onClick);
  };
}
