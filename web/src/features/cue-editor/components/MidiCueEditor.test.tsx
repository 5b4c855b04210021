import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, test, vi } from 'vitest';
import { I18nProvider } from '../../../i18n/I18nProvider';
import type { MidiCue, MidiMessage, PresetDestination, Track } from '../../../project';
import { MidiCueEditor, type MidiCueEditorProps } from './MidiCueEditor';

const amp: PresetDestination = {
  id: 'amp',
  name: 'Amp',
  enabled: true,
  kind: 'midi',
  portName: 'p',
  channel: 1,
  deviceProfile: 'generic',
};
const track = (midiCues: MidiCue[]): Track => ({
  id: 't',
  title: 'Song',
  hasBacking: false,
  presetControlMode: 'midi-script',
  blocks: [{ id: 'b', name: 'Verse', bars: 8, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }],
  midiCues,
});

function show(props: Partial<MidiCueEditorProps> = {}) {
  const all: MidiCueEditorProps = {
    track: track([]),
    locked: false,
    destinations: [amp],
    presets: [],
    presetGroups: [],
    playhead: 1.26,
    playing: true,
    snapToBeats: true,
    songPedals: [],
    effects: [],
    onChange: vi.fn(),
    onTest: vi.fn(() => Promise.resolve()),
    ...props,
  };
  render(
    <I18nProvider>
      <MidiCueEditor {...all} />
    </I18nProvider>,
  );
  return all;
}

describe('the cue editor', () => {
  test('M adds a timeline cue at the snapped playhead only while playing and unlocked', () => {
    const playing = show();
    fireEvent.keyDown(window, { key: 'm' });
    expect(playing.onChange).toHaveBeenCalledWith([
      expect.objectContaining({ trigger: 'timeline', atSec: 1.5, destinationId: 'amp' }),
    ]);
  });

  test.each([
    ['stopped', { playing: false }],
    ['locked', { locked: true }],
    ['without devices', { destinations: [] }],
  ])('M does nothing %s', (_, extra) => {
    const props = show(extra);
    fireEvent.keyDown(window, { key: 'm' });
    expect(props.onChange).not.toHaveBeenCalled();
  });

  test('a script with one bad line changes nothing and lists its error', () => {
    const props = show({
      track: track([{ id: 'c', name: '', destinationId: 'amp', trigger: 'play', messages: [{ kind: 'pc', program: 1 }] }]),
    });
    fireEvent.click(screen.getByRole('tab', { name: 'Текстовые команды' }));
    const box = screen.getByRole('textbox', { name: 'Командный сценарий' });
    fireEvent.change(box, { target: { value: '[midi: PC3]\n[load@00:01.000: CC1.2]' } });
    fireEvent.click(screen.getByRole('button', { name: 'Применить сценарий' }));
    expect(props.onChange).not.toHaveBeenCalled();
    expect(screen.getByRole('alert').textContent).toContain('Строка 2: таймкод допустим только для midi');
    fireEvent.change(box, { target: { value: '[midi: PC3]' } });
    fireEvent.click(screen.getByRole('button', { name: 'Применить сценарий' }));
    expect(props.onChange).toHaveBeenCalledWith([
      expect.objectContaining({ trigger: 'play', messages: [{ kind: 'pc', program: 3 }] }),
    ]);
  });

  test('a Fractal destination without a scene controller offers no scene and says why', () => {
    const fractal = { ...amp, deviceProfile: 'fractal-axe-fx' as const };
    show({
      destinations: [fractal],
      track: track([{ id: 'c', name: '', destinationId: 'amp', trigger: 'play', messages: [{ kind: 'pc', program: 1 }] }]),
    });
    fireEvent.click(screen.getAllByRole('button', { name: /Пресет процессора/ })[0]);
    expect(screen.getByText('Сцены выключены')).toBeTruthy();
    expect(screen.queryByRole('option', { name: 'Выбрать сцену' })).toBeNull();
  });

  // The expert section is for experts where the card has a simpler control above it (a preset, one CC).
  const cueOf = (messages: MidiMessage[], trigger: MidiCue['trigger'] = 'play'): MidiCue => ({
    id: 'c',
    name: '',
    destinationId: 'amp',
    trigger,
    messages,
  });
  const two: MidiMessage[] = [
    { kind: 'cc', controller: 7, value: 1 },
    { kind: 'cc', controller: 8, value: 2 },
  ];
  test.each<[string, 'ru' | 'en', string, boolean, MidiMessage[]]>([
    ['a preset', 'ru', 'Для экспертов: MIDI-команды', false, [{ kind: 'pc', program: 1 }]],
    ['a preset', 'en', 'For experts: MIDI commands', false, [{ kind: 'pc', program: 1 }]],
    ['one controller', 'ru', 'Для экспертов: MIDI-команды', false, [{ kind: 'cc', controller: 7, value: 1 }]],
    ['two controllers', 'ru', 'MIDI-команды', true, two],
    ['two controllers', 'en', 'MIDI commands', true, two],
  ])('a card with %s in %s titles its expert section %j', (_, lang, title, open, messages) => {
    localStorage.setItem('lang', lang);
    try {
      show({ track: track([cueOf(messages)]) });
      fireEvent.click(document.querySelector('.midi-cue-card-toggle')!);
      const section = screen.getByText(title, { selector: 'summary' }).closest('details')!;
      expect(section.open).toBe(open);
    } finally {
      localStorage.removeItem('lang');
    }
  });

  test.each<[string, PresetDestination['deviceProfile'], string, string[]]>([
    ['Quad Cortex', 'quad-cortex', 'Neural DSP Quad Cortex', ['+ PC', '+ CC', '+ SCENE', '+ GIG VIEW', '+ MODE']],
    ['Helix', 'line6-helix', 'Line 6 Helix / HX', ['+ PC', '+ CC', '+ SNAPSHOT']],
    ['a plain device', 'generic', 'MIDI Обычное MIDI-устройство', ['+ PC', '+ CC']],
  ])('the expert section of %s names the device and adds its commands', (_, deviceProfile, name, keys) => {
    const props = show({ destinations: [{ ...amp, deviceProfile }], track: track([cueOf([{ kind: 'pc', program: 1 }])]) });
    fireEvent.click(document.querySelector('.midi-cue-card-toggle')!);
    const section = screen.getByText('Для экспертов: MIDI-команды', { selector: 'summary' }).closest('details')!;
    expect(within(section).getByText(name)).toBeTruthy();
    expect(
      within(section)
        .getAllByRole('button', { name: /^\+ / })
        .map((b) => b.textContent),
    ).toEqual(keys);
    fireEvent.click(within(section).getByRole('button', { name: keys.at(-1)! }));
    const added: Record<string, MidiMessage> = {
      '+ MODE': { kind: 'cc', controller: 47, value: 1 },
      '+ SNAPSHOT': { kind: 'cc', controller: 69, value: 0 },
      '+ CC': { kind: 'cc', controller: 0, value: 0 },
    };
    expect(props.onChange).toHaveBeenCalledWith([
      expect.objectContaining({ messages: [{ kind: 'pc', program: 1 }, added[keys.at(-1)!]] }),
    ]);
  });

  test('"+ Команда" adds CC 0 = 0 and opens the expert section', () => {
    const props = show({ track: track([cueOf([{ kind: 'pc', program: 1 }])]) });
    fireEvent.click(document.querySelector('.midi-cue-card-toggle')!);
    fireEvent.click(screen.getByRole('button', { name: '+ Команда' }));
    expect(props.onChange).toHaveBeenCalledWith([
      expect.objectContaining({
        messages: [
          { kind: 'pc', program: 1 },
          { kind: 'cc', controller: 0, value: 0 },
        ],
      }),
    ]);
    expect(screen.getByText('Для экспертов: MIDI-команды', { selector: 'summary' }).closest('details')!.open).toBe(true);
  });

  test('a button cue releases with "+ CC" only, which adds CC 1 = 0', () => {
    const manual = { ...cueOf([{ kind: 'cc', controller: 1, value: 127 }], 'manual'), releaseMessages: [] };
    const props = show({ track: track([manual]) });
    fireEvent.click(document.querySelector('.midi-cue-card-toggle')!);
    const release = screen.getByRole('heading', { name: 'Отпускание' }).parentElement!;
    expect(
      within(release)
        .getAllByRole('button', { name: /^\+ / })
        .map((b) => b.textContent),
    ).toEqual(['+ CC']);
    fireEvent.click(within(release).getByRole('button', { name: '+ CC' }));
    expect(props.onChange).toHaveBeenCalledWith([
      expect.objectContaining({ releaseMessages: [{ kind: 'cc', controller: 1, value: 0 }] }),
    ]);
    expect(screen.queryByRole('button', { name: '+ Команда' })).toBeNull();
  });

  test("a block cue's card shows where its block starts", () => {
    const song: Track = {
      ...track([{ ...cueOf([]), trigger: 'block', blockId: 'chorus' }]),
      blocks: [
        { id: 'verse', name: 'Verse', bars: 8, bpm: 120, sig: [4, 4], presetId: null, overrides: {} },
        { id: 'chorus', name: 'Chorus', bars: 4, bpm: 120, sig: [4, 4], presetId: null, overrides: {} },
      ],
    };
    show({ track: song });
    fireEvent.click(document.querySelector('.midi-cue-card-toggle')!);
    expect(screen.getByRole('combobox', { name: 'Блок песни: 00:16.000' })).toBeTruthy();
  });

  test('the head counts the cues in Russian forms', () => {
    const cues = Array.from({ length: 21 }, (_, i): MidiCue => ({
      id: `c${i}`,
      name: '',
      destinationId: 'amp',
      trigger: 'load',
      messages: [],
    }));
    show({ track: track(cues) });
    expect(screen.getByText('21 событие')).toBeTruthy();
  });

  test('a button cue switching an effect off releases it with the opposite value', () => {
    const manual: MidiCue = {
      id: 'm',
      name: '',
      destinationId: 'amp',
      trigger: 'manual',
      manualBehavior: 'toggle',
      messages: [{ kind: 'cc', controller: 30, value: 127 }],
      releaseMessages: [{ kind: 'cc', controller: 30, value: 0 }],
    };
    const props = show({
      track: track([manual]),
      effects: [{ id: 'fx', name: 'Delay', cc: 30, group: 'g', destinationId: 'amp' }],
    });
    fireEvent.click(screen.getAllByRole('button', { name: /Delay/ })[0]);
    fireEvent.change(screen.getByRole('combobox', { name: 'При нажатии / выполнении' }), { target: { value: '0' } });
    expect(props.onChange).toHaveBeenCalledWith([
      expect.objectContaining({
        messages: [{ kind: 'cc', controller: 30, value: 0 }],
        releaseMessages: [{ kind: 'cc', controller: 30, value: 127 }],
      }),
    ]);
  });
});
