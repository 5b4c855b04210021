// A view that covers the whole window keeps the keyboard: focus comes in when it opens, goes back
// when it closes, and Tab goes round its own controls instead of the page hidden beneath.

import { useEffect, useLayoutEffect, type RefObject } from 'react';

const TABBABLE = 'button, a[href], input, select, textarea, summary, [tabindex]';
// Dialogs may sit over the view; focus belongs to them while they are open.
const DIALOGS = '[role="dialog"], [role="alertdialog"], dialog, [aria-modal="true"]';

/** True when focus landing on `target` has left the view for what it covers. */
export function focusEscaped(view: Element, target: EventTarget | null): boolean {
  return target instanceof Element && !view.contains(target) && !target.closest(DIALOGS);
}

/** Where Tab goes from the view's last control (Shift+Tab from its first): round to the other end. */
export function tabWrapTarget(view: Element, active: Element | null, backwards: boolean): HTMLElement | null {
  const list = [...view.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (el) => el.tabIndex >= 0 && !el.matches(':disabled') && !el.closest('[hidden], [inert]'),
  );
  if (list.length === 0) return null;
  const [first, last] = [list[0], list[list.length - 1]];
  if (backwards) return active === first || active === view ? last : null;
  return active === last ? first : null;
}

/** The view behind `root` (focusable itself, tabIndex -1) keeps the focus while it is shown. */
export function useCoveringFocus(root: RefObject<HTMLElement | null>): void {
  useLayoutEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    root.current?.focus({ preventScroll: true });
    return () => {
      if (before?.isConnected) before.focus({ preventScroll: true });
    };
  }, [root]);

  useEffect(() => {
    const view = root.current;
    if (!view) return;
    const onFocus = (event: FocusEvent) => {
      if (focusEscaped(view, event.target)) view.focus({ preventScroll: true });
    };
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key !== 'Tab' || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
      const target = tabWrapTarget(view, document.activeElement, event.shiftKey);
      if (!target) return;
      event.preventDefault();
      target.focus();
    };
    document.addEventListener('focusin', onFocus);
    view.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('focusin', onFocus);
      view.removeEventListener('keydown', onKey);
    };
  }, [root]);
}
