import { describe, expect, test } from 'vitest';
import type { Block, MidiCue, MidiMessage, PresetDestination, Track } from '../../../project';
import {
  ManualCueLatch,
  blockCuesToTimeline,
  buildMidiCueList,
  cuesAfterJump,
  cuesInWindow,
  cuesToRestore,
  dueTimelineCues,
  manualCuesForAction,
  songCues,
  toWireMessages,
} from './cues';

const pc = (program: number, channel?: number): MidiMessage =>
  channel === undefined ? { kind: 'pc', program } : { kind: 'pc', program, channel };
const cc = (controller: number, value: number, channel?: number): MidiMessage =>
  channel === undefined ? { kind: 'cc', controller, value } : { kind: 'cc', controller, value, channel };
const cue = (id: string, trigger: MidiCue['trigger'], extra: Partial<MidiCue> = {}): MidiCue => ({
  id,
  name: '',
  destinationId: 'a',
  trigger,
  behavior: 'state',
  messages: [pc(1)],
  ...extra,
});
const at = (id: string, atSec: number | undefined, extra: Partial<MidiCue> = {}) => cue(id, 'timeline', { atSec, ...extra });
const ids = (cues: readonly MidiCue[]) => cues.map((c) => c.id);

const dest = (id: string, extra: Partial<PresetDestination> = {}): PresetDestination => ({
  id,
  name: id,
  enabled: true,
  kind: 'midi',
  portName: `port-${id}`,
  channel: 3,
  ...extra,
});

describe('block cues', () => {
  const blocks = [{ id: 'intro' }, { id: 'verse' }] as Block[];
  test('become timeline cues at their block start while the block exists', () => {
    const cues = [
      cue('x', 'block', { blockId: 'verse' }),
      cue('y', 'block', { blockId: 'gone' }),
      cue('z', 'play'),
      cue('n', 'block', { blockId: 'intro' }),
    ];
    const out = blockCuesToTimeline(cues, blocks, [-0.5, 12.5]);
    expect(out.map((c) => [c.id, c.trigger, c.atSec, c.blockId])).toEqual([
      ['x', 'timeline', 12.5, undefined],
      ['y', 'block', undefined, 'gone'],
      ['z', 'play', undefined, undefined],
      ['n', 'timeline', 0, undefined],
    ]);
    // A cue still a block cue is in no list.
    expect(buildMidiCueList(out, [dest('a')]).map((s) => s.atSec)).toEqual([12.5, 0, 0]);
  });

  test("a track's block cues follow its block timing", () => {
    const track = {
      id: 't',
      title: '',
      hasBacking: false,
      blocks: [
        { id: 'b1', name: '', bars: 2, bpm: 120, sig: [4, 4], presetId: null, overrides: {} },
        { id: 'b2', name: '', bars: 1, bpm: 120, sig: [4, 4], presetId: null, overrides: {} },
      ],
      midiCues: [cue('c', 'block', { blockId: 'b2' })],
    } as Track;
    expect(songCues(track)[0]).toMatchObject({ trigger: 'timeline', atSec: 4 });
  });
});

describe('wire messages', () => {
  test.each<[string, Partial<PresetDestination>, MidiMessage[], unknown[]]>([
    [
      'the destination channel fills in, 1-based to 0-based',
      {},
      [pc(5), cc(7, 100, 16)],
      [
        { kind: 'pc', channel: 2, program: 5 },
        { kind: 'cc', channel: 15, controller: 7, value: 100 },
      ],
    ],
    [
      'a destination without a channel counts as channel 1',
      { channel: undefined },
      [cc(1, 2)],
      [{ kind: 'cc', channel: 0, controller: 1, value: 2 }],
    ],
    [
      'an MK-300 takes SysEx for every program change',
      { deviceProfile: 'mvave-mk300' },
      [pc(0), cc(1, 1), pc(159)],
      [
        { kind: 'sysex', data: [0xf0, 0, 0x32, 9, 0x49, 0, 0, 0, 2, 0, 0, 0, 0, 0x1e, 0, 0, 0, 0, 0x34, 0, 0xf7] },
        { kind: 'cc', channel: 2, controller: 1, value: 1 },
        { kind: 'sysex', data: [0xf0, 0, 0x32, 9, 0x49, 0, 0, 0, 2, 0x1f, 1, 0, 0, 0x1e, 0, 0, 0, 0, 0x76, 1, 0xf7] },
      ],
    ],
  ])('%s', (_name, extra, messages, wire) => {
    expect(toWireMessages(dest('a', extra), messages)).toEqual(wire);
  });
});

describe('the lists the engine plays', () => {
  const destinations = [
    dest('a'),
    dest('off', { enabled: false }),
    dest('noport', { portName: '' }),
    dest('rack', { kind: 'mixloft' }),
  ];
  const cues = [
    cue('load', 'load', { messages: [pc(9)] }),
    cue('play', 'play', { messages: [cc(1, 1)] }),
    at('t2', 2, { messages: [pc(2)] }),
    at('untimed', undefined),
    at('t1', 1, { destinationId: 'off' }),
    at('t3', 3, { destinationId: 'noport' }),
    at('t4', 4, { destinationId: 'rack' }),
    at('t5', 5, { destinationId: 'missing' }),
    cue('man', 'manual'),
  ];
  test('timeline and play cues with a usable destination, in list order', () => {
    expect(buildMidiCueList(cues, destinations)).toEqual([
      { atSec: 0, onPlay: true, portName: 'port-a', messages: [{ kind: 'cc', channel: 2, controller: 1, value: 1 }] },
      { atSec: 2, onPlay: false, portName: 'port-a', messages: [{ kind: 'pc', channel: 2, program: 2 }] },
    ]);
  });
  test('load cues only with the load flag', () => {
    expect(buildMidiCueList(cues, destinations, true)).toEqual([
      { atSec: 0, onPlay: false, portName: 'port-a', messages: [{ kind: 'pc', channel: 2, program: 9 }] },
    ]);
  });
});

describe('what the front end sends itself', () => {
  const cues = [
    at('t3', 3, { destinationId: 'b' }),
    cue('load', 'load'),
    at('t1', 1),
    at('pulse', 0.5, { behavior: 'pulse' }),
    cue('play', 'play', { destinationId: 'b' }),
    at('t2', 2.0005),
    at('untimed', undefined),
    cue('man', 'manual'),
    at('t1b', 1),
  ];

  test.each<[string, () => MidiCue[], string[]]>([
    ['restore at 0: load and play cues, no pulse, grouped per destination', () => cuesToRestore(cues, 0), ['load', 'play']],
    ['restore at 2: timeline cues within the tolerance', () => cuesToRestore(cues, 2), ['load', 't1', 't2', 't1b', 'play']],
    ['restore at 10', () => cuesToRestore(cues, 10), ['t3', 'play', 'load', 't1', 't2', 't1b']],
    ['window (1, 3] excludes 1, sorted by time', () => cuesInWindow(cues, 1, 3), ['t2', 't3']],
    ['window (0.999, 2]', () => cuesInWindow(cues, 0.998, 2), ['t1', 't1b', 't2']],
    ['window running backwards is empty', () => cuesInWindow(cues, 3, 1), []],
    ['window (0, 0.5] holds a pulse', () => cuesInWindow(cues, 0, 0.5), ['pulse']],
    [
      'jump to 1: the state before it, then what lies from just before 1',
      () => cuesAfterJump(cues, 1, 1),
      ['load', 'play', 't1', 't1b'],
    ],
    ['jump to 1 playing on to 2.5', () => cuesAfterJump(cues, 1, 2.5), ['load', 'play', 't1', 't1b', 't2']],
    ['due at 2 with t1 fired', () => dueTimelineCues(cues, 2, new Set(['t1'])), ['pulse', 't1b', 't2']],
  ])('%s', (_name, select, expected) => {
    expect(ids(select())).toEqual(expected);
  });
});

describe('manual cues', () => {
  const cues = [
    cue('h', 'manual', { pedalId: 'p1', manualBehavior: 'hold', releaseMessages: [cc(80, 0)] }),
    cue('t', 'manual', { pedalId: 'p2', manualBehavior: 'toggle', releaseMessages: [cc(81, 0)] }),
    cue('p', 'manual', { pedalId: 'p3', manualBehavior: 'press', releaseMessages: [cc(82, 0)] }),
    cue('d', 'manual', { pedalId: 'p4' }),
    cue('x', 'play', { pedalId: 'p1' }),
  ];

  test.each([
    ['song-pedal:p1', ['h']],
    ['midi-cue:t', ['t']],
    ['midi-cue:x', []],
    ['song-pedal:', []],
    ['transport-play-pause', []],
  ])('%s names %j', (action, expected) => {
    expect(ids(manualCuesForAction(cues, action))).toEqual(expected);
  });

  // Each step: the cue, press or release, and what goes out ("on" = press messages, "off" = release).
  test.each<[string, string, [boolean, string[]][]]>([
    [
      'hold: pressed twice sends once; its release lets go once',
      'h',
      [
        [false, ['on']],
        [false, []],
        [true, ['off']],
        [true, []],
      ],
    ],
    [
      'toggle: press and release messages on alternate presses',
      't',
      [
        [false, ['on']],
        [true, []],
        [false, ['off']],
        [false, ['on']],
      ],
    ],
    [
      'press: never latches',
      'p',
      [
        [false, ['on']],
        [false, ['on']],
        [true, []],
      ],
    ],
    [
      'no behaviour counts as hold',
      'd',
      [
        [false, ['on']],
        [false, []],
        [true, ['off']],
      ],
    ],
  ])('%s', (_name, id, steps) => {
    const latch = new ManualCueLatch();
    const c = cues.find((x) => x.id === id)!;
    for (const [release, expected] of steps) {
      const out = latch.apply([c], release);
      expect(out.map((o) => (o.messages === c.messages ? 'on' : 'off'))).toEqual(expected);
    }
  });

  test('releaseAll lets go of every held and toggled cue once', () => {
    const latch = new ManualCueLatch();
    latch.apply(cues.slice(0, 4), false);
    expect(latch.releaseAll().map((c) => [c.id, c.messages])).toEqual([
      ['h', [cc(80, 0)]],
      ['t', [cc(81, 0)]],
      ['d', []],
    ]);
    expect(latch.releaseAll()).toEqual([]);
  });
});
