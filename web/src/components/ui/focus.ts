// Keyboard focus for dialogs and menus: what can take it, and where it goes back to when the
// element that had it is gone (the row a menu acted on was deleted, say).

const TABBABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'summary',
  '[tabindex]',
].join(',');

// Inside a closed <details> only its own summary takes the focus; the browser refuses the rest, and a
// Tab cycle that counted them would stand still on them.
function foldedAway(el: HTMLElement): boolean {
  for (let d = el.parentElement?.closest('details'); d; d = d.parentElement?.closest('details')) {
    if (!(d as HTMLDetailsElement).open && !(el.tagName === 'SUMMARY' && el.parentElement === d)) return true;
  }
  return false;
}

/** Elements inside `root` that Tab reaches, in document order. */
export function tabbables(root: Element): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(TABBABLE)).filter(
    (el) =>
      el.tabIndex >= 0 &&
      !el.closest('[inert], [hidden]') &&
      !foldedAway(el) &&
      // Not drawn at all (display: none above it); jsdom has no such check and draws nothing.
      (typeof el.checkVisibility !== 'function' || el.checkVisibility()) &&
      getComputedStyle(el).visibility !== 'hidden',
  );
}

function focusLost(): boolean {
  return !document.activeElement || document.activeElement === document.body;
}

function focusNear(element: HTMLElement | null, ancestors: readonly HTMLElement[]): void {
  if (element?.isConnected) {
    element.focus();
    return;
  }
  for (const ancestor of ancestors) {
    if (!ancestor.isConnected) continue;
    const target = tabbables(ancestor)[0];
    if (target) {
      target.focus();
      return;
    }
  }
}

// The view that removes the element often renders a moment after the dialog or menu closes.
const WATCH_MS = 600;
const WATCH_STEP_MS = 50;

/**
 * Remembers the focused element; the returned function puts the focus back on it, or, once it
 * has left the page, on the first focusable element of its nearest remaining ancestor.
 */
export function rememberFocus(): () => void {
  const active = document.activeElement;
  const element = active instanceof HTMLElement && active !== document.body ? active : null;
  const ancestors: HTMLElement[] = [];
  for (let p = element?.parentElement; p && p !== document.body; p = p.parentElement) ancestors.push(p);
  return () => {
    focusNear(element, ancestors);
    if (!element) return;
    let waited = 0;
    const timer = setInterval(() => {
      // A page torn down meanwhile (a test's document) has nothing left to focus.
      if (typeof document === 'undefined') {
        clearInterval(timer);
        return;
      }
      waited += WATCH_STEP_MS;
      if (focusLost() && !element.isConnected) {
        focusNear(null, ancestors);
        clearInterval(timer);
      } else if (waited >= WATCH_MS) clearInterval(timer);
    }, WATCH_STEP_MS);
  };
}
