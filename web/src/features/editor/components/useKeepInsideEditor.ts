import { useCallback, useLayoutEffect, useRef, type RefObject } from 'react';
import { popoverShift } from '../model/popoverBounds';

/**
 * Shifts an open popover sideways so that it stays inside the editor's sides and the window,
 * measured again when it, the editor or the window changes size.
 */
export function useKeepInsideEditor(ref: RefObject<HTMLElement | null>, open: boolean): void {
  const shiftRef = useRef(0);

  // Measured without the current shift, so a second measurement does not add to the first.
  const place = useCallback(() => {
    const panel = ref.current;
    if (!panel) return;
    const rect = panel.getBoundingClientRect();
    const editor = (panel.closest('.app-editor') ?? document.documentElement).getBoundingClientRect();
    const base = { left: rect.left - shiftRef.current, right: rect.right - shiftRef.current };
    const shift = popoverShift(base, editor, document.documentElement.clientWidth);
    if (shift !== shiftRef.current) {
      shiftRef.current = shift;
      panel.style.transform = shift === 0 ? '' : `translateX(${shift}px)`;
    }
  }, [ref]);

  useLayoutEffect(() => {
    shiftRef.current = 0;
    if (!open) return;
    place();
    const panel = ref.current;
    window.addEventListener('resize', place);
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(place);
    if (panel) observer?.observe(panel);
    const editor = panel?.closest('.app-editor');
    if (editor) observer?.observe(editor);
    return () => {
      window.removeEventListener('resize', place);
      observer?.disconnect();
    };
  }, [open, place, ref]);
}
