import { useState } from 'react';
import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, test } from 'vitest';
import { I18nProvider } from '../../../i18n/I18nProvider';
import { setShortcutBindings, useShortcutBindings } from '../model/currentSettings';
import { DEFAULT_SHORTCUTS, type ShortcutBindings } from '../model/shortcuts';
import { KeyboardShortcutsPane } from './KeyboardShortcutsPane';

function mount(save: (b: ShortcutBindings) => boolean = () => true) {
  const saved: ShortcutBindings[] = [];
  function Host() {
    const [bindings, setBindings] = useState<ShortcutBindings>({ ...DEFAULT_SHORTCUTS });
    return (
      <KeyboardShortcutsPane
        bindings={bindings}
        onChange={setBindings}
        save={(b) => {
          saved.push(b);
          return save(b);
        }}
      />
    );
  }
  render(
    <I18nProvider>
      <Host />
    </I18nProvider>,
  );
  return saved;
}

const keyButton = (label: RegExp) => screen.getByRole('button', { name: label });
const press = (target: HTMLElement, code: string, key = code, mods: Partial<KeyboardEventInit> = {}) =>
  fireEvent.keyDown(target, { code, key, ...mods });

describe('rebinding pane', () => {
  test('a free combination is bound and saved; a taken one names its action; reserved ones are refused', () => {
    const saved = mount();
    const metro = keyButton(/^Метроном:/);
    fireEvent.click(metro);
    expect(metro.textContent).toBe('Нажмите клавиши…');

    press(metro, 'KeyM', 'm');
    expect(screen.getByRole('status').textContent).toBe('Выберите другую клавишу или сочетание');
    press(metro, 'Comma', ',', { ctrlKey: true });
    expect(screen.getByRole('status').textContent).toBe('Выберите другую клавишу или сочетание');
    press(metro, 'KeyL', 'l');
    expect(screen.getByRole('status').textContent).toBe('L уже назначено на «Повтор текущего блока»');
    press(metro, 'ShiftLeft', 'Shift', { shiftKey: true });
    expect(saved).toEqual([]);

    press(metro, 'KeyK', 'K', { shiftKey: true });
    expect(saved).toEqual([{ ...DEFAULT_SHORTCUTS, metronome: 'Shift+KeyK' }]);
    expect(keyButton(/^Метроном:/).textContent).toBe('Shift+K');
    expect(screen.queryByRole('status')).toBeNull();
  });

  test('Escape stops capturing; clearing and the defaults save at once; a failed write is said', () => {
    const saved = mount(() => false);
    const play = keyButton(/^Воспроизведение и пауза:/);
    fireEvent.click(play);
    press(play, 'Escape');
    expect(play.textContent).toBe('Пробел');

    const defaults = screen.getByRole('button', { name: 'Вернуть по умолчанию' });
    expect(defaults).toHaveProperty('disabled', true);
    fireEvent.click(screen.getByRole('button', { name: 'Снять назначение: Воспроизведение и пауза' }));
    expect(saved.at(-1)?.playPause).toBeNull();
    expect(play.textContent).toBe('Не назначено');
    expect(screen.getByRole('status').textContent).toBe(
      'Не удалось сохранить горячие клавиши. Они доступны до закрытия приложения.',
    );
    fireEvent.click(defaults);
    expect(saved.at(-1)).toEqual(DEFAULT_SHORTCUTS);
    expect(play.textContent).toBe('Пробел');
  });
});

test('without bindings of its own the pane changes the page’s, which the frame reads at once', () => {
  setShortcutBindings({ ...DEFAULT_SHORTCUTS });
  function Frame() {
    return <output>{useShortcutBindings().stop ?? 'none'}</output>;
  }
  render(
    <I18nProvider>
      <Frame />
      <KeyboardShortcutsPane save={() => true} />
    </I18nProvider>,
  );
  const stop = keyButton(/^Стоп и в начало:/);
  fireEvent.click(stop);
  press(stop, 'KeyS', 's', { altKey: true });
  expect(document.querySelector('output')?.textContent).toBe('Alt+KeyS');
});
