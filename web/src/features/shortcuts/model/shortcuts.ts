// Keyboard shortcuts: the actions with their default keys, how a key press becomes a
// combination ("Shift+Home"), which combinations may be bound, and the stored bindings.
// Letters bind to key positions, so a Russian layout gives "KeyL" for the key labelled L.

import { defaultStore, keepUnreadableSetting, STORAGE_KEYS, type KeyValueStore } from '../../../persistence';
import { isPlainObject } from '../../../project';

export const SHORTCUT_ACTIONS = [
  'playPause',
  'stop',
  'trackStart',
  'blockStart',
  'blockRepeat',
  'trackRepeat',
  'metronome',
  'previousTrack',
  'nextTrack',
  'previousBlock',
  'nextBlock',
] as const;

export type ShortcutAction = (typeof SHORTCUT_ACTIONS)[number];
/** Action -> combination, or null when unassigned. */
export type ShortcutBindings = Record<ShortcutAction, string | null>;

export const DEFAULT_SHORTCUTS: Readonly<ShortcutBindings> = Object.freeze({
  playPause: 'Space',
  stop: null,
  trackStart: 'Home',
  blockStart: 'Shift+Home',
  blockRepeat: 'KeyL',
  trackRepeat: null,
  metronome: null,
  previousTrack: 'ArrowLeft',
  nextTrack: 'ArrowRight',
  previousBlock: null,
  nextBlock: null,
});

/** Dictionary key of each action's label. */
export const SHORTCUT_LABELS: Readonly<Record<ShortcutAction, string>> = {
  playPause: 'shortcutPlayPause',
  stop: 'controllerStop',
  trackStart: 'jumpTrackStart',
  blockStart: 'jumpBlockStart',
  blockRepeat: 'repeatBlock',
  trackRepeat: 'loopTrack',
  metronome: 'metro',
  previousTrack: 'controllerTrackPrev',
  nextTrack: 'controllerTrackNext',
  previousBlock: 'controllerBlockPrev',
  nextBlock: 'controllerBlockNext',
};

export const EDITOR_ONLY_ACTIONS: readonly ShortcutAction[] = ['blockRepeat'];

const MODIFIERS = ['Control', 'Alt', 'Shift', 'Meta'] as const;
/** Named by the key's value, not its position. */
const KEY_VALUE_NAMES = ['Home', 'End', 'PageUp', 'PageDown', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight'];
const PLAIN_KEYS = [
  'Space',
  'Insert',
  'Delete',
  'Comma',
  'Period',
  'Slash',
  'Semicolon',
  'Quote',
  'Backquote',
  'Backslash',
  'BracketLeft',
  'BracketRight',
  'Minus',
  'Equal',
];
const RESERVED = ['Control+Comma', 'Meta+Comma', 'KeyM', 'Shift+KeyM'];

export function isKeyName(name: string): boolean {
  return (
    /^Key[A-Z]$/.test(name) ||
    /^Digit[0-9]$/.test(name) ||
    /^F([1-9]|1[0-9]|2[0-4])$/.test(name) ||
    /^Numpad([0-9]|Add|Subtract|Multiply|Divide|Decimal)$/.test(name) ||
    KEY_VALUE_NAMES.includes(name) ||
    PLAIN_KEYS.includes(name)
  );
}

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
  isComposing?: boolean;
  getModifierState?: (key: string) => boolean;
}

/** The combination a key press forms, or null (composing, AltGraph held, an unlisted key). */
export function shortcutFromEvent(event: KeyPress): string | null {
  if (event.isComposing || event.getModifierState?.('AltGraph')) return null;
  const name = KEY_VALUE_NAMES.includes(event.key) ? event.key : event.code;
  if (!isKeyName(name)) return null;
  const held = [event.ctrlKey, event.altKey, event.shiftKey, event.metaKey];
  return [...MODIFIERS.filter((_m, i) => held[i]), name].join('+');
}

export function isValidShortcut(combination: string): boolean {
  const parts = combination.split('+');
  const key = parts.pop() ?? '';
  if (!isKeyName(key) || RESERVED.includes(combination)) return false;
  const canonical = MODIFIERS.filter((m) => parts.includes(m));
  return canonical.length === parts.length && canonical.every((m, i) => parts[i] === m);
}

export function isAssignable(combination: string | null): combination is string {
  return combination !== null && isValidShortcut(combination);
}

/** The first action in table order bound to the press, or null. */
export function shortcutAction(event: KeyPress, bindings: ShortcutBindings): ShortcutAction | null {
  const combination = shortcutFromEvent(event);
  if (combination === null) return null;
  return SHORTCUT_ACTIONS.find((action) => bindings[action] === combination) ?? null;
}

/** Invalid entries fall back to their defaults; a combination taken earlier in the table becomes unassigned. */
export function normalizeShortcuts(stored: unknown): ShortcutBindings {
  const out: ShortcutBindings = { ...DEFAULT_SHORTCUTS };
  if (typeof stored !== 'object' || stored === null || Array.isArray(stored)) return out;
  const record = stored as Record<string, unknown>;
  const taken = new Set<string>();
  for (const action of SHORTCUT_ACTIONS) {
    const value = Object.prototype.hasOwnProperty.call(record, action) ? record[action] : undefined;
    let binding = value === null || (typeof value === 'string' && isValidShortcut(value)) ? value : DEFAULT_SHORTCUTS[action];
    if (binding !== null && taken.has(binding)) binding = null;
    if (binding !== null) taken.add(binding);
    out[action] = binding;
  }
  return out;
}

export function loadShortcuts(store: KeyValueStore = defaultStore()): ShortcutBindings {
  try {
    const text = store.getItem(STORAGE_KEYS.keyboardShortcuts);
    return normalizeShortcuts(text === null ? undefined : JSON.parse(text));
  } catch {
    return { ...DEFAULT_SHORTCUTS };
  }
}

/** False when the storage is full or unavailable; the bindings then last for this page only. */
export function saveShortcuts(bindings: ShortcutBindings, store: KeyValueStore = defaultStore()): boolean {
  try {
    keepUnreadableSetting(STORAGE_KEYS.keyboardShortcuts, isPlainObject, store);
    store.setItem(STORAGE_KEYS.keyboardShortcuts, JSON.stringify(bindings));
    return true;
  } catch {
    return false;
  }
}

const PUNCTUATION: Record<string, string> = {
  Comma: ',',
  Period: '.',
  Slash: '/',
  Semicolon: ';',
  Quote: "'",
  Backquote: '`',
  Backslash: '\\',
  BracketLeft: '[',
  BracketRight: ']',
  Minus: '-',
  Equal: '=',
};
const ARROWS: Record<string, string> = { ArrowLeft: '←', ArrowRight: '→', ArrowDown: '↓', ArrowUp: '↑' };

const dropPrefix = (part: string) => part.replace(/^(Key|Digit)(?=.)/, '');

/** The combination as the performer reads it ("Shift+Home", "Пробел", "Ctrl+,"). */
export function formatShortcut(combination: string, lang: 'ru' | 'en', platform = globalThis.navigator?.platform ?? ''): string {
  return combination
    .split('+')
    .map((part) => {
      if (part === 'Space') return lang === 'ru' ? 'Пробел' : 'Space';
      if (part === 'Meta' && platform.includes('Mac')) return '⌘';
      if (part === 'Control') return 'Ctrl';
      return ARROWS[part] ?? PUNCTUATION[part] ?? dropPrefix(part);
    })
    .join('+');
}

/** The value of a button's aria-keyshortcuts. */
export function shortcutAriaKeys(combination: string): string {
  return combination
    .split('+')
    .map((part) => PUNCTUATION[part] ?? dropPrefix(part))
    .join('+');
}

export function withShortcutHint(label: string, combination: string | null, lang: 'ru' | 'en'): string {
  return combination ? `${label} (${formatShortcut(combination, lang)})` : label;
}
