import { afterEach, describe, expect, test } from 'vitest';
import { MemoryStore } from '../../../persistence/fixtures';
import { STORAGE_KEYS, type KeyValueStore } from '../../../persistence';
import { editorShortcut } from './editorKeys';
import {
  DEFAULT_SHORTCUTS,
  formatShortcut,
  isValidShortcut,
  loadShortcuts,
  saveShortcuts,
  shortcutAriaKeys,
  shortcutFromEvent,
  withShortcutHint,
  type KeyPress,
} from './shortcuts';
import { applyUiScale, loadUiScale, windowSizeFor, type WindowCalls } from './uiScale';

const press = (code: string, key = code, mods: Partial<KeyPress> = {}): KeyPress => ({
  code,
  key,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe('key combinations', () => {
  test.each([
    ['a letter by its position, whatever the layout', press('KeyL', 'д'), 'KeyL'],
    ['Home by its key value', press('Numpad7', 'Home'), 'Home'],
    [
      'modifiers in canonical order',
      press('KeyK', 'K', { metaKey: true, shiftKey: true, ctrlKey: true, altKey: true }),
      'Control+Alt+Shift+Meta+KeyK',
    ],
    ['Shift+Home', press('Home', 'Home', { shiftKey: true }), 'Shift+Home'],
    ['a function key', press('F13'), 'F13'],
    ['an unlisted key', press('CapsLock'), null],
    ['a lone modifier', press('ShiftLeft', 'Shift', { shiftKey: true }), null],
    ['while composing', press('KeyA', 'a', { isComposing: true }), null],
    ['with AltGraph held', press('KeyQ', '@', { getModifierState: (k) => k === 'AltGraph' }), null],
  ])('%s', (_name, event, expected) => {
    expect(shortcutFromEvent(event)).toBe(expected);
  });

  test.each([
    ['Shift+Home', true],
    ['Control+Alt+KeyX', true],
    ['Numpad0', true],
    ['NumpadDecimal', true],
    ['F24', true],
    ['F25', false],
    ['Shift+Control+KeyX', false],
    ['Shift+Shift+KeyX', false],
    ['Control', false],
    ['Control+Comma', false],
    ['Meta+Comma', false],
    ['KeyM', false],
    ['Shift+KeyM', false],
    ['Control+KeyM', true],
    ['Enter', false],
    ['', false],
  ])('%j valid: %s', (combination, valid) => {
    expect(isValidShortcut(combination)).toBe(valid);
  });
});

describe('stored bindings', () => {
  const stored = (value: unknown) =>
    new MemoryStore({ [STORAGE_KEYS.keyboardShortcuts]: typeof value === 'string' ? value : JSON.stringify(value) });

  test.each([
    ['nothing stored', new MemoryStore(), DEFAULT_SHORTCUTS],
    ['unparsable', stored('{not json'), DEFAULT_SHORTCUTS],
    ['not an object', stored([1, 2]), DEFAULT_SHORTCUTS],
    [
      'play on L takes L from block repeat',
      stored({ playPause: 'KeyL' }),
      { ...DEFAULT_SHORTCUTS, playPause: 'KeyL', blockRepeat: null },
    ],
    ['a wrong modifier order falls back', stored({ blockStart: 'Shift+Control+Home' }), DEFAULT_SHORTCUTS],
    ['null unassigns', stored({ playPause: null, stop: 'KeyS' }), { ...DEFAULT_SHORTCUTS, playPause: null, stop: 'KeyS' }],
    ['a reserved key falls back', stored({ metronome: 'KeyM', trackRepeat: 42 }), DEFAULT_SHORTCUTS],
  ])('%s', (_name, store, expected) => {
    expect(loadShortcuts(store)).toEqual(expected);
  });

  test('a failed write reports false; a good one is read back', () => {
    const store = new MemoryStore();
    const bindings = { ...DEFAULT_SHORTCUTS, metronome: 'Alt+KeyK' };
    expect(saveShortcuts(bindings, store)).toBe(true);
    expect(loadShortcuts(store)).toEqual(bindings);
    store.refused.add(STORAGE_KEYS.keyboardShortcuts);
    expect(saveShortcuts(DEFAULT_SHORTCUTS, store)).toBe(false);
  });

  test('an unreadable stored table is kept before the first save replaces it', () => {
    const store = new MemoryStore({ [STORAGE_KEYS.keyboardShortcuts]: '{"playPause":' });
    expect(saveShortcuts(DEFAULT_SHORTCUTS, store)).toBe(true);
    expect(store.getItem(`gigwarden:unreadable-${STORAGE_KEYS.keyboardShortcuts}`)).toBe('{"playPause":');
  });

  test('how a combination is shown and announced', () => {
    expect(formatShortcut('Space', 'ru')).toBe('Пробел');
    expect(formatShortcut('Space', 'en')).toBe('Space');
    expect(formatShortcut('Control+Shift+ArrowLeft', 'en')).toBe('Ctrl+Shift+←');
    expect(formatShortcut('Meta+KeyK', 'en', 'MacIntel')).toBe('⌘+K');
    expect(formatShortcut('Meta+Digit5', 'en', 'Linux x86_64')).toBe('Meta+5');
    expect(formatShortcut('Alt+BracketLeft', 'en')).toBe('Alt+[');
    expect(shortcutAriaKeys('Control+Comma')).toBe('Control+,');
    expect(shortcutAriaKeys('Shift+KeyL')).toBe('Shift+L');
    expect(withShortcutHint('Метроном', null, 'ru')).toBe('Метроном');
    expect(withShortcutHint('К началу блока', 'Shift+Home', 'ru')).toBe('К началу блока (Shift+Home)');
  });
});

describe('editor dispatch', () => {
  afterEach(() => {
    document.body.innerHTML = '';
  });
  const context = { hasSong: true, songLength: 30, blocked: false };
  const keyOn = (target: Element | null, code = 'Space', key = ' ') => ({ ...press(code, key), target });

  test('Space in a text field never plays; on the play button it does; other buttons keep their keys', () => {
    document.body.innerHTML = `
      <input id="field">
      <button id="other">x</button>
      <div data-transport-group><button id="play" data-transport-play>p</button><button id="jump">j</button></div>`;
    const $ = (id: string) => document.getElementById(id);
    expect(editorShortcut(keyOn($('field')), DEFAULT_SHORTCUTS, context)).toBeNull();
    expect(editorShortcut(keyOn($('other')), DEFAULT_SHORTCUTS, context)).toBeNull();
    expect(editorShortcut(keyOn($('play')), DEFAULT_SHORTCUTS, context)).toBe('playPause');
    expect(editorShortcut(keyOn($('jump')), DEFAULT_SHORTCUTS, context)).toBeNull();
    expect(editorShortcut(keyOn($('jump'), 'KeyL', 'l'), DEFAULT_SHORTCUTS, context)).toBe('blockRepeat');
    expect(editorShortcut(keyOn(document.body, 'Home', 'Home'), DEFAULT_SHORTCUTS, context)).toBe('trackStart');
  });

  test('nothing while no song, an empty song, a panel or a modal dialog', () => {
    const body = keyOn(document.body, 'KeyL', 'l');
    expect(editorShortcut(body, DEFAULT_SHORTCUTS, { ...context, hasSong: false })).toBeNull();
    expect(editorShortcut(body, DEFAULT_SHORTCUTS, { ...context, songLength: 0 })).toBeNull();
    expect(editorShortcut(body, DEFAULT_SHORTCUTS, { ...context, blocked: true })).toBeNull();
    document.body.innerHTML = '<div role="dialog" aria-modal="true"></div>';
    expect(editorShortcut(body, DEFAULT_SHORTCUTS, context)).toBeNull();
  });
});

describe('interface size', () => {
  const monitor = (width: number, height: number, scaleFactor = 1) => {
    const area = { x: 0, y: 0, width, height };
    return { name: 'screen', scaleFactor, size: area, workArea: area };
  };
  const fakeWindow = (over: Partial<WindowCalls> = {}) => {
    const seen: string[] = [];
    const calls: WindowCalls = {
      available: true,
      setZoom: async (f) => void seen.push(`zoom ${f}`),
      isMaximized: async () => false,
      currentMonitor: async () => monitor(1366, 768),
      setWindowSize: async (w, h) => void seen.push(`size ${w}x${h}`),
      ...over,
    };
    return { calls, seen };
  };

  test('"large" on a small work area stays inside it; without a monitor it takes the full size', () => {
    expect(windowSizeFor(1.15, monitor(1366, 768))).toEqual({ width: 1342, height: 744 });
    expect(windowSizeFor(1, monitor(1000, 800, 2))).toEqual({ width: 720, height: 540 });
    expect(windowSizeFor(0.85, null)).toEqual({ width: 1224, height: 765 });
  });

  test('the desktop zooms the view and sizes the window; the browser or a failed call zooms the page', async () => {
    const store = new MemoryStore();
    const root = document.createElement('html');
    const desktop = fakeWindow();
    await applyUiScale('large', { calls: desktop.calls, store, root });
    expect(desktop.seen).toEqual(['zoom 1.15', 'size 1342x744']);
    expect(root.dataset.uiScaleFallback).toBeUndefined();
    expect(loadUiScale(store)).toBe('large');

    const failing = fakeWindow({ setWindowSize: () => Promise.reject(new Error('no window')) });
    await applyUiScale('compact', { calls: failing.calls, store, root });
    expect(failing.seen).toEqual(['zoom 0.85', 'zoom 1']);
    expect(root.style.getPropertyValue('--ui-scale-extent')).toBe(`${100 / 0.85}%`);
    expect(root.dataset.uiScaleFallback).toBe('true');

    const maximized = fakeWindow({ isMaximized: async () => true });
    await applyUiScale('standard', { calls: maximized.calls, store, root });
    expect(maximized.seen).toEqual(['zoom 1']);
    expect(root.dataset.uiScaleFallback).toBeUndefined();
  });

  test('a stored size other than compact or large, or a failing store, reads as standard', () => {
    const broken: KeyValueStore = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {},
    };
    expect(loadUiScale(new MemoryStore({ [STORAGE_KEYS.uiScale]: 'huge' }))).toBe('standard');
    expect(loadUiScale(broken)).toBe('standard');
  });
});
