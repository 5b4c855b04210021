import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, test, vi } from 'vitest';
import type { AbHostResponse, MidiPortStatus } from '../../../lib/core';
import type { AudioSettings } from '../../../persistence/storage';
import type { PresetDestination } from '../../../project';
import { I18nProvider } from '../../../i18n/I18nProvider';
import { createMixloftHostClient, deferred, FakeCommands, MIXLOFT_PATH_KEY, type PathStore } from '../../companion';
import { createMidiOutputs, createPresetSenders } from '../../presets';
import { DeviceSetupView, type DeviceSetupServices } from './DeviceSetup';

const AUDIO: AudioSettings = {
  outputMode: 'direct',
  outputs: [],
  metroOutputId: '',
  defaultStemOutputId: '',
  metroVolume: 1,
  mixloftEnabled: false,
  muteInactivePresetDestinations: false,
  preloadPedalboardBanks: false,
};

const amp = (patch: Partial<PresetDestination> = {}): PresetDestination => ({
  id: 'midi-amp',
  kind: 'midi',
  name: 'Amp',
  enabled: true,
  portName: 'USB',
  channel: 3,
  deviceProfile: 'generic',
  pcDisplayBase: 1,
  ...patch,
});

const READY_RACK: AbHostResponse = {
  ready: true,
  pluginsReady: true,
  targets: [{ id: 'rack-1', name: 'Amp sim', active: true, ready: true, pluginsReady: true, activeSlot: 'A', midiPort: 'USB' }],
};

function memoryStore(): PathStore {
  const items = new Map<string, string>();
  return {
    getItem: (key) => items.get(key) ?? null,
    setItem: (key, value) => void items.set(key, value),
    removeItem: (key) => void items.delete(key),
  };
}

interface Setup {
  destinations?: PresetDestination[];
  audio?: Partial<AudioSettings>;
  status?: AbHostResponse | null;
  ports?: string[];
  statuses?: MidiPortStatus[];
  sync?: (destinations: readonly PresetDestination[]) => Promise<MidiPortStatus[]>;
  relist?: () => Promise<void>;
  chooseFile?: DeviceSetupServices['chooseFile'];
}

function show(setup: Setup = {}) {
  const core = new FakeCommands();
  core.on('ab_host_prepare', () => ({ protocolVersion: 3, prepared: true, generation: 7 }));
  core.on('ab_host_activate', () => ({ protocolVersion: 3, activated: true }));
  const store = memoryStore();
  const companion = createMixloftHostClient({ bridge: core, store: () => store });
  const transport = createPresetSenders({ bridge: core, companion, midi: createMidiOutputs(core) }).directPresetTransport;
  const services: DeviceSetupServices = { transport, companion, chooseFile: setup.chooseFile ?? null };
  const onSyncMidi = vi.fn(
    setup.sync ??
      (async (list: readonly PresetDestination[]) =>
        list.map((d) => ({ portName: d.portName ?? '', connected: true, error: null }))),
  );
  const relist = vi.fn(setup.relist ?? (async () => {}));
  const current = { destinations: setup.destinations ?? [amp()], audio: { ...AUDIO, ...setup.audio } };
  let setStatus: (status: AbHostResponse | null) => void = () => {};
  function Harness() {
    const [destinations, setDestinations] = useState(current.destinations);
    const [audio, setAudio] = useState(current.audio);
    const [status, setStatusState] = useState<AbHostResponse | null>(setup.status ?? null);
    current.destinations = destinations;
    current.audio = audio;
    setStatus = setStatusState;
    return (
      <DeviceSetupView
        presetDestinations={destinations}
        onPresetDestinationsChange={setDestinations}
        midiOutputPorts={setup.ports ?? ['USB', 'Loop']}
        relistMidiOutputPorts={relist}
        midiStatuses={setup.statuses ?? []}
        onSyncMidi={onSyncMidi}
        audio={audio}
        onAudioChange={setAudio}
        mixloftStatus={status}
        mixloftLaunching={false}
        services={services}
      />
    );
  }
  render(
    <I18nProvider>
      <Harness />
    </I18nProvider>,
  );
  return {
    core,
    store,
    current,
    onSyncMidi,
    relist,
    setStatus: (status: AbHostResponse | null) => act(() => setStatus(status)),
    card: (name: string) => within(screen.getByRole('article', { name })),
  };
}

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));
const feedback = (card: ReturnType<typeof within>) => card.queryByRole('status')?.textContent ?? null;

afterEach(() => {
  localStorage.clear();
});

describe('testing a destination', () => {
  test('a connected port gets the test program; the answer buttons follow the sent command', async () => {
    const h = show();
    const amp = h.card('Amp');
    fireEvent.change(amp.getByRole('spinbutton', { name: 'Пресет для проверки' }), { target: { value: '5' } });
    await act(async () => click('Проверить'));
    expect(h.onSyncMidi).toHaveBeenCalledWith([expect.objectContaining({ id: 'midi-amp' })], false);
    expect(h.core.argsOf('midi_program_change')).toEqual([{ portName: 'USB', channel: 2, program: 4 }]);
    expect(feedback(amp)).toContain('Команда отправлена. Пресет переключился?');

    fireEvent.click(amp.getByRole('button', { name: 'Да, переключился' }));
    expect(feedback(amp)).toBe('Отлично, переключение проверено.');
    expect(amp.queryByRole('button', { name: 'Не переключился' })).toBeNull();

    await act(async () => click('Проверить'));
    fireEvent.click(amp.getByRole('button', { name: 'Не переключился' }));
    expect(feedback(amp)).toMatch(/^Проверьте MIDI-вход и канал на устройстве\./);
  });

  test.each([
    ['with the port error', { portName: 'USB', connected: false, error: 'device unplugged' }, 'device unplugged'],
    ['without one', { portName: 'USB', connected: false, error: null }, 'Порт не подключён. Проверьте кабель и обновите список.'],
    [
      'when the port is not reported',
      { portName: 'Other', connected: true, error: null },
      'Порт не подключён. Проверьте кабель и обновите список.',
    ],
  ])('an unplugged port is reported %s and nothing is sent', async (_what, status, want) => {
    const h = show({ sync: async () => [status] });
    await act(async () => click('Проверить'));
    expect(feedback(h.card('Amp'))).toBe(want);
    expect(h.core.names()).toEqual([]);
  });

  test('while one test runs every test button waits, and this one says it is sending', async () => {
    const gate = deferred<MidiPortStatus[]>();
    const h = show({ destinations: [amp(), amp({ id: 'midi-keys', name: 'Keys', portName: 'Loop' })], sync: () => gate.promise });
    fireEvent.click(h.card('Amp').getByRole('button', { name: 'Проверить' }));
    expect(h.card('Amp').getByRole('button', { name: 'Отправляю…' })).toHaveProperty('disabled', true);
    expect(h.card('Keys').getByRole('button', { name: 'Проверить' })).toHaveProperty('disabled', true);
    await act(async () => gate.resolve([{ portName: 'USB', connected: true, error: null }]));
    expect(h.card('Keys').getByRole('button', { name: 'Проверить' })).toHaveProperty('disabled', false);
  });

  test('a send failure is the feedback', async () => {
    const h = show();
    h.core.on('midi_program_change', () => {
      throw 'port closed';
    });
    await act(async () => click('Проверить'));
    expect(feedback(h.card('Amp'))).toBe('port closed');
  });

  test('a destination without a port cannot be tested', () => {
    const h = show({ destinations: [amp({ portName: '' })] });
    expect(h.card('Amp').getByRole('button', { name: 'Проверить' })).toHaveProperty('disabled', true);
    expect(h.card('Amp').getByText('Выберите порт')).toBeTruthy();
  });

  test('a destination redirected to a ready rack goes through the companion and offers no silent preset', async () => {
    const h = show({ audio: { mixloftEnabled: true }, status: READY_RACK });
    const card = h.card('Amp');
    expect(card.queryByRole('spinbutton', { name: 'Тихий пресет' })).toBeNull();
    await act(async () => click('Проверить'));
    expect(h.onSyncMidi).not.toHaveBeenCalled();
    expect(h.core.names()).toEqual(['ab_host_prepare', 'ab_host_activate']);
    expect(h.core.argsOf('ab_host_prepare')[0]).toMatchObject({ targetId: 'rack-1', program: 1 });
    expect(feedback(card)).toContain('Команда отправлена');
  });

  test('with the companion off the same destination stays on MIDI and keeps its silent preset', () => {
    const h = show({ status: READY_RACK });
    expect(h.card('Amp').getByRole('spinbutton', { name: 'Тихий пресет' })).toBeTruthy();
    expect(h.card('Amp').queryByRole('combobox', { name: 'Как переключать пресеты' })).toBeNull();
  });

  test('any edit of the destination clears its feedback', async () => {
    const h = show();
    await act(async () => click('Проверить'));
    expect(feedback(h.card('Amp'))).not.toBeNull();
    fireEvent.change(h.card('Amp').getByRole('spinbutton', { name: 'MIDI-канал' }), { target: { value: '40' } });
    expect(h.current.destinations[0].channel).toBe(16);
    expect(feedback(h.card('Amp'))).toBeNull();
  });
});

describe('destination cards', () => {
  test('a new destination is saved with its port as its name once it has a port; cancel drops it', () => {
    const h = show({ destinations: [] });
    click('Добавить устройство');
    expect(screen.getByRole('button', { name: 'Добавить устройство' })).toHaveProperty('disabled', true);
    const save = () => screen.getByRole('button', { name: 'Сохранить устройство' });
    expect(save()).toHaveProperty('disabled', true);
    fireEvent.change(screen.getByRole('combobox', { name: 'MIDI-порт' }), { target: { value: 'Loop' } });
    expect(h.current.destinations).toEqual([]);
    fireEvent.click(save());
    expect(h.current.destinations).toEqual([
      expect.objectContaining({ kind: 'midi', name: 'Loop', portName: 'Loop', channel: 1, enabled: true }),
    ]);
    expect(screen.queryByRole('button', { name: 'Сохранить устройство' })).toBeNull();

    click('Добавить устройство');
    click('Отмена');
    expect(screen.queryByRole('button', { name: 'Сохранить устройство' })).toBeNull();
    expect(h.current.destinations).toHaveLength(1);
  });

  test('a disabled destination shows only its switch, title and status', () => {
    const h = show({ destinations: [amp({ enabled: false })] });
    const card = h.card('Amp');
    expect(card.getByText('выключено')).toBeTruthy();
    expect(card.queryByRole('combobox')).toBeNull();
    expect(card.queryByRole('button')).toBeNull();
  });

  test('the port list marks a stored port that is gone, and the bridge choice marks a rack that is gone', () => {
    const h = show({
      destinations: [amp({ portName: 'Old', mixoBridgeTargetId: 'rack-5' })],
      audio: { mixloftEnabled: true },
      status: READY_RACK,
    });
    const card = h.card('Amp');
    const port = card.getByRole('combobox', { name: 'MIDI-порт' });
    expect([...port.querySelectorAll('option')].map((o) => o.textContent)).toEqual([
      '— выберите порт —',
      'Old (не найден)',
      'USB',
      'Loop',
    ]);
    const bridge = card.getByRole('combobox', { name: 'Как переключать пресеты' });
    expect([...bridge.querySelectorAll('option')].map((o) => o.textContent)).toEqual([
      'Напрямую в MIDI-порт',
      'Выбирать стойку автоматически',
      'Стойка 5 (недоступен)',
      'Стойка 1 — Amp sim',
    ]);
    expect(card.getByText('Стойка недоступна: переключение идёт напрямую через MIDI.')).toBeTruthy();
    fireEvent.change(bridge, { target: { value: 'auto' } });
    expect(h.current.destinations[0]).not.toHaveProperty('mixoBridgeTargetId');
  });

  test('the silent preset is entered in the destination numbering and an empty field removes it', () => {
    const h = show({ destinations: [amp({ pcDisplayBase: 0, muteProgram: 10 })] });
    const field = h.card('Amp').getByRole('spinbutton', { name: 'Тихий пресет' });
    expect(field).toHaveProperty('value', '9');
    fireEvent.change(field, { target: { value: '0' } });
    expect(h.current.destinations[0].muteProgram).toBe(1);
    fireEvent.change(field, { target: { value: '' } });
    expect(h.current.destinations[0]).not.toHaveProperty('muteProgram');
  });

  test('refresh lists the ports again, then reopens the destinations ports', async () => {
    const h = show();
    await act(async () => click('Обновить'));
    expect(h.relist).toHaveBeenCalledOnce();
    expect(h.onSyncMidi).toHaveBeenCalledWith(h.current.destinations, true);
  });

  test('a destination saved while the ports are listed is among those the refresh reopens', async () => {
    const listing = deferred<void>();
    const h = show({ relist: () => listing.promise });
    click('Обновить');
    click('Добавить устройство');
    fireEvent.change(screen.getAllByRole('combobox', { name: 'MIDI-порт' }).at(-1)!, { target: { value: 'Loop' } });
    click('Сохранить устройство');
    await act(async () => listing.resolve());
    expect(h.onSyncMidi).toHaveBeenLastCalledWith(
      [expect.objectContaining({ id: 'midi-amp' }), expect.objectContaining({ portName: 'Loop' })],
      true,
    );
  });
});

describe('companion section', () => {
  test.each([
    { what: 'not used', enabled: false, status: READY_RACK, want: 'не используется' },
    { what: 'plug-ins ready', enabled: true, status: READY_RACK, want: 'подключён' },
    { what: 'running without plug-ins', enabled: true, status: { ready: true, pluginsReady: false }, want: 'плагин не загружен' },
    { what: 'not answering', enabled: true, status: null, want: 'недоступен' },
  ])('status: $what', ({ enabled, status, want }) => {
    show({ audio: { mixloftEnabled: enabled }, status });
    expect(screen.getByText('Mixloft').closest('summary')?.textContent).toBe(`Mixloft ${want}`);
  });

  test('the status error shows only while the companion is used, mapped for the performer', () => {
    show({ audio: { mixloftEnabled: true }, status: { ready: false, error: 'Mixloft response timed out' } });
    expect(screen.getByRole('alert').textContent).toMatch(/^Не удалось запустить Mixloft: /);
    expect(screen.getByRole('alert').textContent).not.toContain('timed out');
  });

  test('an open failure stays until the next status record; the button says it is starting meanwhile', async () => {
    const h = show();
    const gate = deferred<unknown>();
    h.core.on('ab_host_open', () => gate.promise);
    click('Открыть Mixloft');
    expect(screen.getByRole('button', { name: 'Запуск…' })).toHaveProperty('disabled', true);
    await act(async () => gate.reject('Mixloft was not found'));
    expect(screen.getByRole('alert').textContent).toBe('Не удалось запустить Mixloft: Mixloft was not found');
    expect(screen.getByRole('button', { name: 'Открыть Mixloft' })).toHaveProperty('disabled', false);
    h.setStatus({ ready: false });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  test('a chosen program is remembered and opened; without a chooser it is not offered', async () => {
    const h = show({ chooseFile: async () => '/opt/Mixloft/Mixloft.exe' });
    expect(screen.getByText('Программа не выбрана')).toBeTruthy();
    await act(async () => click('Выбрать программу Mixloft'));
    expect(h.store.getItem(MIXLOFT_PATH_KEY)).toBe('/opt/Mixloft/Mixloft.exe');
    expect(h.core.argsOf('ab_host_open')).toEqual([{ preferredPath: '/opt/Mixloft/Mixloft.exe' }]);
    expect(screen.getByText('/opt/Mixloft/Mixloft.exe')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Изменить программу Mixloft' })).toHaveProperty('disabled', true);
    h.setStatus({ ready: true });
    expect(screen.getByRole('button', { name: 'Изменить программу Mixloft' })).toHaveProperty('disabled', false);
  });

  test('no chooser, no program row', () => {
    show();
    expect(screen.queryByRole('button', { name: 'Выбрать программу Mixloft' })).toBeNull();
    expect(screen.queryByText('Программа Mixloft')).toBeNull();
  });

  test('turning the companion off also takes the audio off its output', () => {
    const h = show({ audio: { mixloftEnabled: true, outputMode: 'mixloft' } });
    fireEvent.click(screen.getByRole('checkbox', { name: 'Использовать Mixloft' }));
    expect(h.current.audio).toMatchObject({ mixloftEnabled: false, outputMode: 'direct' });
    expect(screen.queryByRole('checkbox', { name: 'Загружать банки педалборда заранее' })).toBeNull();
  });
});
