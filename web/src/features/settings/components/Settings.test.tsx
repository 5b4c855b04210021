import { useState } from 'react';
import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, test, vi } from 'vitest';
import { I18nProvider } from '../../../i18n/I18nProvider';
import { normalizeAudioSettings } from '../../../persistence';
import { EMPTY_PROJECT } from '../../../project';
import { DEFAULT_SHORTCUTS, type ShortcutBindings } from '../../shortcuts';
import { Settings, type SettingsProps } from './Settings';

function baseProps(over: Partial<SettingsProps> = {}): SettingsProps {
  return {
    presetDestinations: [],
    onPresetDestinationsChange: () => {},
    midiStatuses: [],
    onSyncMidi: () => Promise.resolve([]),
    listMidiOutputPorts: () => Promise.resolve([]),
    pedals: { controllers: [], onChange: () => {}, statuses: [], lastInput: null, presets: [], effects: [], legacyCues: [] },
    audio: normalizeAudioSettings({}, false),
    onAudioChange: () => {},
    listAudioOutputs: () => Promise.resolve([]),
    audioEngineError: '',
    audioReconnecting: false,
    onReconnectAudio: () => {},
    uiScale: 'standard',
    onUiScaleChange: () => {},
    shortcuts: { ...DEFAULT_SHORTCUTS },
    onShortcutsChange: () => true,
    mixloftStatus: null,
    mixloftLaunching: false,
    audioFolder: '',
    backup: {
      project: EMPTY_PROJECT,
      onExport: () => Promise.resolve(null),
      onPickImport: () => Promise.resolve(null),
      onApplyImport: () => Promise.resolve(),
    },
    onClose: () => {},
    ...over,
  };
}

function mount({ stored = (): boolean => true, statuses = [] as SettingsProps['midiStatuses'] } = {}) {
  const saved: ShortcutBindings[] = [];
  const onClose = vi.fn();
  function Host() {
    const [shortcuts, setShortcuts] = useState<ShortcutBindings>({ ...DEFAULT_SHORTCUTS, metronome: null });
    return (
      <Settings
        {...baseProps({ midiStatuses: statuses, shortcuts, onClose })}
        onShortcutsChange={(next) => {
          saved.push(next);
          setShortcuts(next);
          return stored();
        }}
      />
    );
  }
  render(
    <I18nProvider>
      <Host />
    </I18nProvider>,
  );
  return { saved, onClose };
}

const nav = () => within(screen.getByRole('navigation', { name: 'Разделы настроек' }));
const openTab = (name: string) => fireEvent.click(nav().getByRole('button', { name }));
const metroKey = () => screen.getByRole('button', { name: /^Метроном:/ });
const press = (code: string, key = code, mods: Partial<KeyboardEventInit> = {}) =>
  fireEvent.keyDown(metroKey(), { code, key, ...mods });
const status = () => screen.queryByRole('status')?.textContent ?? null;

describe('settings frame', () => {
  test('the sections in order, one shown at a time, the shortcut editor only while open', () => {
    mount({
      statuses: [
        { portName: 'a', connected: false, error: null },
        { portName: 'b', connected: true, error: null },
      ],
    });
    const labels = nav()
      .getAllByRole('button')
      .map((b) => b.textContent);
    expect(labels).toEqual(['Устройства', 'Педали и кнопки', 'Горячие клавиши', 'Звук', 'Приложение', 'Данные']);
    expect(nav().getByRole('button', { name: 'Устройства' }).getAttribute('aria-current')).toBe('page');
    expect(screen.getByText('MIDI подключён')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /^Метроном:/ })).toBeNull();

    openTab('Горячие клавиши');
    expect(metroKey()).toBeTruthy();
    const sound = document.querySelector<HTMLElement>('section[aria-label="Звук"]')!;
    expect(sound.hidden).toBe(true);
    openTab('Звук');
    expect(sound.hidden).toBe(false);
    expect(screen.queryByRole('button', { name: /^Метроном:/ })).toBeNull();
  });

  test('the devices are listed again, without driver hosts, when the companion carries the sound', () => {
    const list = vi.fn((_skipAsio: boolean) => Promise.resolve([]));
    const view = (outputMode: 'direct' | 'mixloft') => (
      <I18nProvider>
        <Settings {...baseProps({ listAudioOutputs: list, audio: { ...normalizeAudioSettings({}, false), outputMode } })} />
      </I18nProvider>
    );
    const { rerender } = render(view('direct'));
    rerender(view('mixloft'));
    expect(list.mock.calls).toEqual([[false], [true]]);
  });

  test('"Готово" closes', () => {
    const { onClose } = mount();
    fireEvent.click(screen.getByRole('button', { name: 'Готово' }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('shortcut capture in the dialog', () => {
  test('a lone Shift waits, a taken combination names its action, Escape ends capture without closing', () => {
    const { saved, onClose } = mount();
    openTab('Горячие клавиши');
    fireEvent.click(metroKey());
    press('ShiftLeft', 'Shift', { shiftKey: true });
    expect(metroKey().textContent).toBe('Нажмите клавиши…');
    expect(status()).toBeNull();
    press('Home', 'Home', { shiftKey: true });
    expect(status()).toBe('Shift+Home уже назначено на «К началу блока»');
    expect(metroKey().textContent).toBe('Нажмите клавиши…');
    press('Escape', 'Escape');
    expect(metroKey().textContent).toBe('Не назначено');
    expect(status()).toBeNull();
    expect(saved).toEqual([]);
    expect(onClose).not.toHaveBeenCalled();
  });

  test('Shift+Home is taken once free, and a failed save is said', () => {
    const { saved } = mount({ stored: () => false });
    openTab('Горячие клавиши');
    fireEvent.click(screen.getByRole('button', { name: /^Снять назначение: К началу блока/ }));
    fireEvent.click(metroKey());
    press('Home', 'Home', { shiftKey: true });
    expect(saved.at(-1)).toEqual({ ...DEFAULT_SHORTCUTS, blockStart: null, metronome: 'Shift+Home' });
    expect(metroKey().textContent).toBe('Shift+Home');
    expect(status()).toBe('Не удалось сохранить горячие клавиши. Они доступны до закрытия приложения.');
  });
});
