// Which editor action a key press runs, if any. Presses typed into fields, or aimed at buttons
// and links, stay theirs; on the transport's own buttons only Space on the play button plays.

import { shortcutAction, shortcutFromEvent, type KeyPress, type ShortcutAction, type ShortcutBindings } from './shortcuts';

export interface EditorKeyContext {
  hasSong: boolean;
  songLength: number;
  /** The perform view or any panel, picker or question is open. */
  blocked: boolean;
}

const INTERACTIVE = 'button, summary, a[href], input, textarea, select, [contenteditable=""], [contenteditable="true"]';

export function modalDialogOpen(doc: Document = document): boolean {
  return doc.querySelector('[aria-modal="true"]') !== null;
}

export function editorShortcut(
  event: KeyPress & { target: EventTarget | null },
  bindings: ShortcutBindings,
  context: EditorKeyContext,
): ShortcutAction | null {
  if (!context.hasSong || !(context.songLength > 0) || context.blocked || modalDialogOpen()) return null;
  const action = shortcutAction(event, bindings);
  if (action === null) return null;
  const target = event.target instanceof Element ? event.target : null;
  if (target?.closest('[data-transport-group]')) {
    if (shortcutFromEvent(event) !== 'Space') return action;
    return action === 'playPause' && target.closest('[data-transport-play]') ? action : null;
  }
  return target?.closest(INTERACTIVE) ? null : action;
}
