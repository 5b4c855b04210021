// Where a popover of the track editor may sit: inside the editor's sides and the window, each
// with a margin. Only the sideways shift is computed; the popover keeps its own top.

export const POPOVER_MARGIN = 8;

export interface Span {
  left: number;
  right: number;
}

/**
 * The sideways shift (px) that brings `popover` inside `editor` and the window. When it is wider
 * than the room, its left edge is kept in view.
 */
export function popoverShift(popover: Span, editor: Span, windowWidth: number, margin = POPOVER_MARGIN): number {
  const low = Math.max(editor.left + margin, margin);
  const high = Math.min(editor.right - margin, windowWidth - margin);
  let shift = 0;
  if (popover.right > high) shift = high - popover.right;
  if (popover.left + shift < low) shift = low - popover.left;
  return shift;
}
