import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, test, vi } from 'vitest';
import { I18nProvider } from '../../../i18n/I18nProvider';
import type { AudioStem } from '../../../project';
import { StemMixerPanel, type StemMixerPanelProps } from './StemMixerPanel';

const stem = (id: string, extra: Partial<AudioStem> = {}): AudioStem => ({
  id,
  name: id,
  fileName: `${id}.wav`,
  enabled: true,
  volume: 1,
  offsetMs: 0,
  outputId: 'output-1',
  ...extra,
});

function show(props: Partial<StemMixerPanelProps> = {}) {
  const all: StemMixerPanelProps = {
    backingVolume: 1,
    onBackingVolume: vi.fn(),
    stems: [stem('bass'), stem('keys', { solo: true }), stem('pad', { outputId: 'gone' })],
    outputs: [
      { id: 'output-1', name: 'Зал' },
      { id: 'output-2', name: 'Ушные' },
    ],
    selectedStemId: 'bass',
    bpm: 120,
    sig: [6, 8],
    locked: false,
    onSelect: vi.fn(),
    onPatch: vi.fn(),
    onReorder: vi.fn(),
    onRemove: vi.fn(),
    onAdd: vi.fn(),
    ...props,
  };
  render(
    <I18nProvider>
      <StemMixerPanel {...all} />
    </I18nProvider>,
  );
  const row = (name: string) => screen.getAllByRole('listitem').find((li) => within(li).queryByDisplayValue(name))!;
  return { ...all, row };
}

describe('stem mixer', () => {
  test('counts stems that sound, and M, S, volume and remove patch their own stem', () => {
    const p = show();
    expect(screen.getByRole('heading').textContent).toBe('Аудиодорожки 1/3');
    fireEvent.click(screen.getByRole('button', { name: 'Отключить дорожку: bass' }));
    expect(p.onPatch).toHaveBeenLastCalledWith('bass', { enabled: false });
    fireEvent.click(screen.getByRole('button', { name: 'Выключить соло: keys' }));
    expect(p.onPatch).toHaveBeenLastCalledWith('keys', { solo: false });
    fireEvent.change(screen.getByRole('slider', { name: 'Громкость: pad' }), { target: { value: '0.5' } });
    expect(p.onPatch).toHaveBeenLastCalledWith('pad', { volume: 0.5 });
    fireEvent.click(screen.getByRole('button', { name: 'Удалить дорожку: pad' }));
    expect(p.onRemove).toHaveBeenCalledWith('pad');
    fireEvent.click(p.row('keys'));
    expect(p.onSelect).toHaveBeenCalledWith('keys');
  });

  test('offset steps go through the chosen unit and back to whole milliseconds', () => {
    const p = show({ stems: [stem('bass', { offsetMs: 375 })] });
    const trigger = within(p.row('bass')).getByRole('button', { name: /^Сдвиг/ });
    expect(trigger.textContent).toBe('Сдвиг +375 мс');
    fireEvent.click(trigger);
    fireEvent.click(screen.getByRole('button', { name: 'доли' }));
    // 120 bpm in 6/8: a beat is 250 ms, so 375 ms is 1.5 beats.
    expect(trigger.textContent).toBe('Сдвиг +1.500 доли');
    fireEvent.click(screen.getByRole('button', { name: 'Сдвиг +¼ доля' }));
    expect(p.onPatch).toHaveBeenLastCalledWith('bass', { offsetMs: 438 });
    fireEvent.click(screen.getByRole('button', { name: 'такты' }));
    fireEvent.click(screen.getByRole('button', { name: '−1' }));
    expect(p.onPatch).toHaveBeenLastCalledWith('bass', { offsetMs: -1125 });
    fireEvent.doubleClick(screen.getByRole('spinbutton'));
    expect(p.onPatch).toHaveBeenLastCalledWith('bass', { offsetMs: 0 });
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('group', { name: 'Сдвиг: bass' })).toBeNull();
    fireEvent.click(trigger);
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole('group', { name: 'Сдвиг: bass' })).toBeNull();
  });

  test('the output menu marks the current output, falls back to the first, and closes on a choice', () => {
    const p = show();
    const trigger = within(p.row('pad')).getByTitle('Куда отправлять: Зал');
    fireEvent.click(trigger);
    const menu = screen.getByRole('menu', { name: 'Куда отправлять: pad' });
    expect(
      within(menu)
        .getAllByRole('menuitemradio')
        .map((b) => b.textContent),
    ).toEqual(['● Зал', '○ Ушные', '○ Все выходы']);
    const all = within(menu).getByRole('menuitemradio', { name: '○ Все выходы' });
    fireEvent.pointerDown(all);
    fireEvent.click(all);
    expect(p.onPatch).toHaveBeenLastCalledWith('pad', { outputId: '*' });
    expect(screen.queryByRole('menu')).toBeNull();
  });

  test('a locked song changes nothing', () => {
    show({ locked: true });
    for (const name of ['Отключить дорожку: bass', 'Удалить дорожку: bass', 'Добавить дорожку']) {
      expect((screen.getByRole('button', { name }) as HTMLButtonElement).disabled).toBe(true);
    }
    expect((screen.getByRole('slider', { name: 'Минус' }) as HTMLInputElement).disabled).toBe(true);
  });
});
