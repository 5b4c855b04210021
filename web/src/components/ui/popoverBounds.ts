// Where a popover may sit: inside its area's sides and the window, each
// with a margin. Only the sideways shift is computed; the popover keeps its own top.

export const POPOVER_MARGIN = 8;

export interface Span {
  left: number;
  right: number;
}

/**
 * The sideways shift (px) that brings `popover` inside `area` and the window. When it is wider
 * than the room, its left edge is kept in view.
 */
export function popoverShift(popover: Span, area: Span, windowWidth: number, margin = POPOVER_MARGIN): number {
  const low = Math.max(area.left + margin, margin);
  const high = Math.min(area.right - margin, windowWidth - margin);
  let shift = 0;
  if (popover.right > high) shift = high - popover.right;
  if (popover.left + shift < low) shift = low - popover.left;
  return shift;
}
