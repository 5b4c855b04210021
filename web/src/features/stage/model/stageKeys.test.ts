import { afterEach, describe, expect, test } from 'vitest';
import { DEFAULT_SHORTCUTS } from '../../shortcuts';
import { controllerStageAction, stageShortcut } from './stageKeys';

afterEach(() => document.body.replaceChildren());

function press(code: string, target: Element, extra: KeyboardEventInit = {}) {
  const key = { Space: ' ', ArrowRight: 'ArrowRight', Home: 'Home' }[code] ?? code;
  const event = new KeyboardEvent('keydown', { code, key, bubbles: true, cancelable: true, ...extra });
  let action: string | null = 'not dispatched';
  target.addEventListener('keydown', (e) => (action = stageShortcut(e as KeyboardEvent, DEFAULT_SHORTCUTS, false)), {
    once: true,
  });
  target.dispatchEvent(event);
  return action;
}

function place(html: string): Element {
  document.body.innerHTML = html;
  return document.querySelector('#target')!;
}

describe('stage keys', () => {
  test.each([
    ['the page itself', '<div id="target"></div>', 'Space', 'playPause'],
    ['the page itself, next song', '<div id="target"></div>', 'ArrowRight', 'nextTrack'],
    [
      'Space on a block-strip button plays instead of pressing it',
      '<nav data-stage-keys><button id="target">b</button></nav>',
      'Space',
      'playPause',
    ],
    [
      'other keys pass on a transport button',
      '<footer data-stage-keys><button id="target">b</button></footer>',
      'ArrowRight',
      'nextTrack',
    ],
    ['an ordinary button keeps its keys', '<header><button id="target">b</button></header>', 'Space', null],
    ['a field keeps its keys', '<footer data-stage-keys><input id="target"></footer>', 'ArrowRight', null],
    ['a link keeps its keys', '<a id="target" href="#x">x</a>', 'Home', null],
    ['an unbound key', '<div id="target"></div>', 'KeyQ', null],
    ['the editor-only block repeat', '<div id="target"></div>', 'KeyL', null],
  ])('%s', (_name, html, code, action) => expect(press(code, place(html))).toBe(action));

  test('held keys, handled keys and open dialogs are ignored', () => {
    const target = place('<div id="target"></div>');
    expect(press('Space', target, { repeat: true })).toBeNull();
    target.addEventListener('keydown', (e) => e.preventDefault(), { once: true });
    expect(press('Space', target)).toBeNull();
    document.body.insertAdjacentHTML('beforeend', '<div role="dialog" aria-modal="true"></div>');
    expect(press('Space', target)).toBeNull();
  });

  test('a blocked keyboard runs nothing', () => {
    const event = new KeyboardEvent('keydown', { code: 'Space', key: ' ' });
    expect(stageShortcut(event, DEFAULT_SHORTCUTS, true)).toBeNull();
  });
});

describe('controller actions', () => {
  test.each([
    ['transport-play-pause', 'press', 'playPause'],
    ['track-next', 'press', 'nextTrack'],
    ['block-prev', 'press', 'previousBlock'],
    ['performance-mode-toggle', 'press', 'modeCycle'],
    ['track-next', 'release', null],
    ['toString', 'press', null],
    ['bank-next', 'press', null],
  ] as const)('%s on %s runs %s', (action, trigger, result) => expect(controllerStageAction(action, trigger)).toBe(result));
});
