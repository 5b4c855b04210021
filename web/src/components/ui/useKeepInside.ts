import { useCallback, useLayoutEffect, useRef, type RefObject } from 'react';
import { popoverShift } from './popoverBounds';

/**
 * Shifts an open popover sideways so that it stays inside its bounding area (the nearest
 * `data-popover-bounds` ancestor) and the window, measured again when it, the area or the window
 * changes size.
 */
export function useKeepInside(ref: RefObject<HTMLElement | null>, open: boolean): void {
  const shiftRef = useRef(0);

  // Measured without the current shift, so a second measurement does not add to the first.
  const place = useCallback(() => {
    const panel = ref.current;
    if (!panel) return;
    const rect = panel.getBoundingClientRect();
    const area = (panel.closest('[data-popover-bounds]') ?? document.documentElement).getBoundingClientRect();
    const base = { left: rect.left - shiftRef.current, right: rect.right - shiftRef.current };
    const shift = popoverShift(base, area, document.documentElement.clientWidth);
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
    const bounds = panel?.closest('[data-popover-bounds]');
    if (bounds) observer?.observe(bounds);
    return () => {
      window.removeEventListener('resize', place);
      observer?.disconnect();
    };
  }, [open, place, ref]);
}
