import { describe, expect, it } from 'vitest';
import type { Block, MidiCue, MidiMessage, PresetDestination } from '../../../project';
import {
  addCue,
  cueAction,
  cueCountText,
  cueSummary,
  isCueKey,
  orderCards,
  snapCueTime,
  songLayout,
  withAction,
} from './cueEditor';

const block = (id: string, bars: number, sig: [number, number] = [4, 4], bpm = 120): Block => ({
  id,
  name: id,
  bars,
  bpm,
  sig,
  presetId: null,
  overrides: {},
});
const song = (blocks: Block[]) => ({ blocks, defaultBpm: 120 });
const device: PresetDestination = {
  id: 'amp',
  name: 'Amp',
  enabled: true,
  kind: 'midi',
  portName: 'p',
  channel: 1,
  deviceProfile: 'generic',
};
const cue = (id: string, trigger: MidiCue['trigger'], extra: Partial<MidiCue> = {}): MidiCue => ({
  id,
  name: '',
  destinationId: 'amp',
  trigger,
  messages: [],
  ...extra,
});

describe('snapping a cue time', () => {
  const fourFour = song([block('a', 8)]);
  const sixEight = song([block('a', 4), block('b', 4, [6, 8])]);

  it.each([
    ['4/4 at 120 snaps to half seconds', fourFour, 1.26, true, 1.5],
    ['without snap it keeps hundredths', fourFour, 1.266, false, 1.27],
    ['clamped below', fourFour, -3, true, 0],
    ['clamped to the song', fourFour, 99, true, 16],
    ['6/8 beats are a quarter second from the block start', sixEight, 8.13, true, 8.25],
  ])('%s', (_, track, t, snap, expected) => {
    expect(snapCueTime(t, track, songLayout(track), snap)).toBeCloseTo(expected, 6);
  });
});

describe('adding a cue', () => {
  const blocks = [block('intro', 2), block('verse', 4)];
  const at = (atSec: number, cues: MidiCue[] = []) =>
    addCue(cues, { trigger: 'timeline', atSec, device, blocks, now: () => 5, random: () => 0.1 });

  it('a timeline cue of the same device near the time opens instead of a duplicate', () => {
    const existing = cue('c1', 'timeline', { atSec: 2 });
    expect(at(2.01, [existing])).toEqual({ kind: 'open', cueId: 'c1' });
    expect(at(2.02, [existing]).kind).toBe('add');
    expect(at(2, [{ ...existing, destinationId: 'other' }]).kind).toBe('add');
  });

  it('new cues carry the trigger fields and default messages', () => {
    expect(at(3)).toEqual({
      kind: 'add',
      cue: {
        id: 'midi-5-33333',
        name: '',
        destinationId: 'amp',
        trigger: 'timeline',
        atSec: 3,
        behavior: 'state',
        messages: [{ kind: 'pc', program: 0 }],
      },
    });
    const manual = addCue([], { trigger: 'manual', device: null, blocks });
    expect(manual.kind === 'add' && manual.cue).toMatchObject({
      destinationId: '',
      messages: [{ kind: 'cc', controller: 1, value: 127 }],
      releaseMessages: [{ kind: 'cc', controller: 1, value: 0 }],
    });
    const onBlock = addCue([], { trigger: 'block', device, blocks });
    expect(onBlock.kind === 'add' && onBlock.cue.blockId).toBe('intro');
  });
});

describe('cards and texts', () => {
  it('orders load, then playback by time, then buttons', () => {
    const blocks = [block('intro', 2), block('verse', 4)];
    const cues = [
      cue('m', 'manual'),
      cue('t5', 'timeline', { atSec: 5 }),
      cue('v', 'block', { blockId: 'verse' }),
      cue('l', 'load'),
      cue('p', 'play'),
    ];
    expect(orderCards(cues, blocks, songLayout(song(blocks))).map((c) => c.id)).toEqual(['l', 'p', 'v', 't5', 'm']);
  });

  it.each([
    [1, 'событие'],
    [21, 'событие'],
    [12, 'событий'],
    [23, 'события'],
    [5, 'событий'],
  ])('%i is followed by %s', (n, word) => {
    expect(cueCountText(n, 'ru')).toBe(`${n} ${word}`);
  });

  // The preset a cue selects, named by its device's profile; the manual cue's summary names it the same way.
  const pc = (program: number): MidiMessage => ({ kind: 'pc', program });
  const cc = (controller: number, value: number): MidiMessage => ({ kind: 'cc', controller, value });
  it.each<[string, Partial<PresetDestination>, MidiMessage[], string, string]>([
    ['Kemper', { deviceProfile: 'kemper-profiler' }, [cc(32, 0), pc(127)], 'Перф. 26 — Слот 3', 'Perf. 26 — Slot 3'],
    ['Kemper past 128', { deviceProfile: 'kemper-profiler' }, [cc(32, 1), pc(0)], 'Перф. 26 — Слот 4', 'Perf. 26 — Slot 4'],
    [
      'Quad Cortex with a scene',
      { deviceProfile: 'quad-cortex' },
      [cc(0, 0), cc(32, 0), pc(4), cc(43, 2)],
      'Пресет 5 — Scene C',
      'Preset 5 — Scene C',
    ],
    [
      'Quad Cortex without one',
      { deviceProfile: 'quad-cortex' },
      [cc(0, 1), pc(4)],
      'Пресет процессора № 5',
      'Processor preset no. 5',
    ],
    [
      'Helix with a snapshot',
      { deviceProfile: 'line6-helix' },
      [pc(9), cc(69, 0)],
      'Пресет 10 — Snapshot 1',
      'Preset 10 — Snapshot 1',
    ],
    [
      'Fractal with a scene',
      { deviceProfile: 'fractal-axe-fx', sceneController: 34 },
      [pc(0), cc(34, 3)],
      'Пресет 1 — Сцена 4',
      'Preset 1 — Scene 4',
    ],
    [
      'Fractal without a scene controller',
      { deviceProfile: 'fractal-axe-fx' },
      [pc(0), cc(34, 3)],
      'Пресет процессора № 1',
      'Processor preset no. 1',
    ],
    [
      'a device counting from 0',
      { deviceProfile: 'generic', pcDisplayBase: 0 },
      [cc(0, 2), pc(0)],
      'Пресет процессора № 0',
      'Processor preset no. 0',
    ],
    ['MK-300', { deviceProfile: 'mvave-mk300' }, [pc(159)], 'Пресет процессора № 160', 'Processor preset no. 160'],
    [
      'GT-1000',
      { deviceProfile: 'boss-gt1000' },
      [cc(0, 1), cc(32, 0), pc(12)],
      'Пресет процессора № 13',
      'Processor preset no. 13',
    ],
  ])('a preset of %s is described by its profile', (_, profile, messages, ru, en) => {
    const destination = { ...device, ...profile } as PresetDestination;
    for (const [lang, text] of [
      ['ru', ru],
      ['en', en],
    ] as const) {
      const context = { destination, effects: [], libraryPresets: [], lang };
      expect(cueSummary(cue('a', 'play', { messages }), context)).toBe(text);
      expect(cueSummary(cue('b', 'manual', { messages }), context)).toBe(text);
    }
  });

  it('summaries name library presets, modifications and plain messages', () => {
    const context = {
      destination: device,
      effects: [{ id: 'fx', name: 'Delay', cc: 30, group: 'g' }],
      libraryPresets: [{ name: 'Lead', program: 8, displayed: 8 }],
      lang: 'ru' as const,
    };
    expect(cueSummary(cue('a', 'play', { messages: [{ kind: 'pc', program: 7 }] }), context)).toBe('Lead — 8');
    expect(cueSummary(cue('b', 'play', { messages: [{ kind: 'pc', program: 2 }] }), context)).toBe('Пресет процессора № 3');
    expect(cueSummary(cue('c', 'play', { messages: [{ kind: 'cc', controller: 30, value: 0 }] }), context)).toBe(
      'Delay — Выключить',
    );
    expect(
      cueSummary(
        cue('d', 'play', {
          messages: [
            { kind: 'cc', controller: 7, value: 90 },
            { kind: 'pc', program: 1 },
          ],
        }),
        { ...context, libraryPresets: [] },
      ),
    ).toBe('Пресет процессора № 2');
    expect(
      cueSummary(
        cue('e', 'play', {
          messages: [
            { kind: 'cc', controller: 7, value: 90 },
            { kind: 'cc', controller: 8, value: 1 },
          ],
        }),
        context,
      ),
    ).toBe('CC 7 = 90, CC 8 = 1');
    expect(
      cueSummary(
        cue('f', 'manual', {
          messages: [
            { kind: 'cc', controller: 7, value: 1 },
            { kind: 'cc', controller: 8, value: 1 },
          ],
          releaseMessages: [{ kind: 'cc', controller: 7, value: 0 }],
        }),
        context,
      ),
    ).toBe('3 команды');
  });

  it('the key M counts only as a plain first press outside fields', () => {
    const key = (extra: Record<string, unknown> = {}) =>
      isCueKey({
        key: 'm',
        repeat: false,
        ctrlKey: false,
        metaKey: false,
        altKey: false,
        shiftKey: false,
        target: { tagName: 'DIV' } as never,
        ...extra,
      });
    expect(key()).toBe(true);
    expect(key({ key: 'М' })).toBe(true);
    expect(key({ repeat: true })).toBe(false);
    expect(key({ ctrlKey: true })).toBe(false);
    expect(key({ target: { tagName: 'INPUT' } })).toBe(false);
    expect(key({ target: { tagName: 'DIV', isContentEditable: true } })).toBe(false);
  });
});

describe('choosing a card action', () => {
  const fractal: PresetDestination = { ...device, deviceProfile: 'fractal-axe-fx', sceneController: 34 };
  const delay = [{ id: 'fx', name: 'Delay', cc: 30, group: 'g' }];

  it.each([
    ['a program change is a preset', [{ kind: 'pc', program: 3 }], device, 'preset'],
    ['one CC on the scene controller is a scene', [{ kind: 'cc', controller: 34, value: 2 }], fractal, 'scene'],
    ['one CC of a modification is an effect', [{ kind: 'cc', controller: 30, value: 127 }], device, 'effect'],
    [
      'anything else is custom',
      [
        { kind: 'cc', controller: 7, value: 1 },
        { kind: 'cc', controller: 8, value: 1 },
      ],
      device,
      'custom',
    ],
  ] as const)('%s', (_, messages, destination, expected) => {
    expect(cueAction(cue('x', 'play', { messages: [...messages] }), destination, delay)).toBe(expected);
  });

  it('a button cue switched to a preset loses its release and fires once; to an effect it releases with 0', () => {
    const manual = cue('m', 'manual', {
      messages: [{ kind: 'cc', controller: 1, value: 127 }],
      releaseMessages: [{ kind: 'cc', controller: 1, value: 0 }],
      manualBehavior: 'hold',
    });
    const preset = withAction(manual, 'preset', device, delay);
    expect(preset.releaseMessages).toBeUndefined();
    expect(preset.manualBehavior).toBe('press');
    expect(preset.messages).toEqual([{ kind: 'pc', program: 0 }]);
    expect(withAction(manual, 'effect', device, delay)).toMatchObject({
      messages: [{ kind: 'cc', controller: 30, value: 127 }],
      releaseMessages: [{ kind: 'cc', controller: 30, value: 0 }],
      manualBehavior: 'hold',
    });
  });
});
