import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, test, vi } from 'vitest';
import { I18nProvider } from '../../../i18n/I18nProvider';
import { loadAudioSettings, loadPlaybackSettings, type AudioSettings } from '../../../persistence';
import { EditorSettings, MetroVolumeControl } from './EditorSettings';

function show(audio: Partial<AudioSettings> = {}) {
  const base = loadAudioSettings(undefined);
  const settings = {
    audio: { ...base, outputs: [base.outputs[0], { ...base.outputs[0], id: 'output-2', name: 'Ушные' }], ...audio },
    playback: loadPlaybackSettings(),
    onAudioChange: vi.fn(),
    onPlaybackChange: vi.fn(),
    onClose: vi.fn(),
  };
  render(
    <I18nProvider>
      <EditorSettings {...settings} />
    </I18nProvider>,
  );
  return { ...settings, dialog: screen.getByRole('dialog', { name: 'Метроном и воспроизведение' }) };
}

describe('click volume', () => {
  test.each([
    [0.656, '66%'],
    [0, '0%'],
    [1.5, '150%'],
  ])('%d reads %s and the slider reports its number', (value, text) => {
    const onChange = vi.fn();
    render(
      <I18nProvider>
        <MetroVolumeControl value={value} onChange={onChange} />
      </I18nProvider>,
    );
    expect(screen.getByText(text)).toBeTruthy();
    fireEvent.change(screen.getByRole('slider', { name: 'Громкость клика' }), { target: { value: '0.42' } });
    expect(onChange).toHaveBeenCalledWith(0.42);
  });
});

describe('editor settings', () => {
  test('each control changes only its own field of a copy of the record', () => {
    const { dialog, audio, playback, onAudioChange, onPlaybackChange } = show();
    const q = within(dialog);
    fireEvent.change(q.getByRole('combobox', { name: 'Звук клика' }), { target: { value: '3' } });
    expect(onPlaybackChange).toHaveBeenLastCalledWith({ ...playback, metroSoundId: 3 });
    fireEvent.change(q.getByRole('combobox', { name: 'Выход метронома' }), { target: { value: '*' } });
    expect(onAudioChange).toHaveBeenLastCalledWith({ ...audio, metroOutputId: '*' });
    expect(q.getByRole('option', { name: 'Все выходы' })).toBeTruthy();
    fireEvent.click(q.getByRole('button', { name: 'Такты' }));
    expect(onPlaybackChange).toHaveBeenLastCalledWith({ ...playback, blockEditMode: 'bars' });
    fireEvent.click(q.getByRole('switch', { name: 'Привязывать границы к долям' }));
    expect(onPlaybackChange).toHaveBeenLastCalledWith({ ...playback, snapToBeats: false });
    fireEvent.click(q.getByRole('switch', { name: 'Возвращать к месту старта' }));
    expect(onPlaybackChange).toHaveBeenLastCalledWith({ ...playback, returnToStart: false });
    expect(q.getByRole('button', { name: 'Миллисекунды' }).getAttribute('aria-pressed')).toBe('true');
  });

  test('"Готово" and the scrim close without undoing anything', () => {
    const { dialog, onClose, onAudioChange } = show();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Готово' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(dialog.parentElement!);
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(onAudioChange).not.toHaveBeenCalled();
  });
});
