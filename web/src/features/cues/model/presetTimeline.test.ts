import { describe, expect, test } from 'vitest';
import type { Block, Project, Track } from '../../../project';
import type { CompanionTarget } from '../../presets';
import {
  INITIAL_PRESET_UNAVAILABLE,
  buildOneShotBlock,
  buildPresetTimeline,
  setlistTimelines,
  type BoardChoice,
} from './presetTimeline';

// Receivers: A (channel 1, silent preset 1), B (channel 2, silent preset 5), an MK-300 and a rack.
const project: Project = {
  presetDestinations: [
    { id: 'A', name: 'A', enabled: true, kind: 'midi', portName: 'PA', channel: 1, muteProgram: 1 },
    { id: 'B', name: 'B', enabled: true, kind: 'midi', portName: 'PB', channel: 2, muteProgram: 5 },
    { id: 'MK', name: 'MK', enabled: true, kind: 'midi', portName: 'PM', channel: 1, deviceProfile: 'mvave-mk300' },
    { id: 'R', name: 'R', enabled: true, kind: 'mixloft', mixoTargetId: 'rack-2' },
  ],
  presetGroups: ['A', 'B', 'MK', 'R'].map((d) => ({ id: `g${d}`, name: d, targetId: d })),
  presets: [
    { id: 'a10', name: '', program: 10, group: 'gA' },
    { id: 'a11', name: '', program: 11, group: 'gA' },
    { id: 'b3', name: '', program: 3, group: 'gB' },
    { id: 'mk160', name: '', program: 160, group: 'gMK' },
    { id: 'r7', name: '', program: 7, group: 'gR' },
  ],
  effectGroups: [{ id: 'eA', name: '', targetId: 'A' }],
  effects: [{ id: 'drive', name: '', cc: 20, group: 'eA' }],
  tracks: {},
  setlists: [],
};

// Each block two bars of 4/4 at 120: 4 s.
const block = (id: string, presetId: string | null, extra: Partial<Block> = {}): Block => ({
  id,
  name: id,
  bars: 2,
  bpm: 120,
  sig: [4, 4],
  presetId,
  overrides: {},
  ...extra,
});
const track = (blocks: Block[], extra: Partial<Track> = {}): Track => ({
  id: 'song',
  title: '',
  hasBacking: false,
  blocks,
  ...extra,
});

const pc = (channel: number, program: number) => ({ kind: 'pc', channel, program });
const cc = (channel: number, controller: number, value: number) => ({ kind: 'cc', channel, controller, value });

describe('lead times', () => {
  test.each<[string, Block[], Partial<Track>, [number, number, number][]]>([
    [
      'no lead: prepared at the start',
      [block('1', 'a10'), block('2', 'a11')],
      {},
      [
        [0, 0, 0],
        [4, 4, 0],
      ],
    ],
    [
      'a lead of 12 s counts as 10, never before the previous block starts',
      [block('1', 'a10'), block('2', 'a11'), block('3', 'b3', { presetLeadSec: 12 })],
      {},
      [
        [0, 0, 0],
        [4, 4, 0],
        [8, 4, 10],
      ],
    ],
    [
      'a lead of 1 s',
      [block('1', 'a10'), block('2', 'a11', { presetLeadSec: 1 })],
      {},
      [
        [0, 0, 0],
        [4, 3, 1],
      ],
    ],
    [
      'at rate 0.5 a lead of 4 s is 2 song seconds',
      [block('1', 'a10'), block('2', 'a11', { presetLeadSec: 4 })],
      { playbackRate: 0.5 },
      [
        [0, 0, 0],
        [4, 2, 2],
      ],
    ],
    ['a negative lead is none', [block('1', 'a10', { presetLeadSec: -3 })], {}, [[0, 0, 0]]],
  ])('%s', (_name, blocks, extra, expected) => {
    const timeline = buildPresetTimeline(project, track(blocks, extra), [], false);
    expect(timeline.map((b) => [b.atSec, b.prepareAtSec, b.repeatPrepareLeadSec])).toEqual(expected);
  });
});

describe('routes and suppression per receiver', () => {
  test('the same preset twice on one receiver: the second sends only its control changes', () => {
    const blocks = [block('1', 'a10'), block('2', 'a10', { overrides: { drive: true } }), block('3', 'a11'), block('4', null)];
    const timeline = buildPresetTimeline(project, track(blocks), [], false);
    expect(timeline.map((b) => b.route)).toEqual([
      { kind: 'midi', portName: 'PA', messages: [pc(0, 9)], restoreMessages: [pc(0, 9)] },
      { kind: 'midi', portName: 'PA', messages: [cc(0, 20, 127)], restoreMessages: [pc(0, 9), cc(0, 20, 127)] },
      { kind: 'midi', portName: 'PA', messages: [pc(0, 10)], restoreMessages: [pc(0, 10)] },
      { kind: 'none' },
    ]);
    expect(timeline.map((b) => b.mute)).toEqual([[], [], [], []]);
  });

  test('with silencing, a receiver silenced in between gets its program change again', () => {
    const blocks = [block('1', 'a10'), block('2', 'b3'), block('3', 'a10'), block('4', 'a10')];
    const timeline = buildPresetTimeline(project, track(blocks), [], true);
    expect(timeline.map((b) => [b.route.kind === 'midi' ? b.route.messages : null, b.mute])).toEqual([
      [[pc(0, 9)], [{ portName: 'PB', messages: [pc(1, 4)] }]],
      [[pc(1, 2)], [{ portName: 'PA', messages: [pc(0, 0)] }]],
      [[pc(0, 9)], [{ portName: 'PB', messages: [pc(1, 4)] }]],
      [[], [{ portName: 'PB', messages: [pc(1, 4)] }]],
    ]);
  });

  test('an MK-300 takes SysEx; a rack takes its program and control changes', () => {
    const timeline = buildPresetTimeline(project, track([block('1', 'mk160'), block('2', 'r7')]), [], false);
    expect(timeline.map((b) => b.route)).toEqual([
      {
        kind: 'midi',
        portName: 'PM',
        messages: [{ kind: 'sysex', data: [0xf0, 0, 0x32, 9, 0x49, 0, 0, 0, 2, 0x1f, 1, 0, 0, 0x1e, 0, 0, 0, 0, 0x76, 1, 0xf7] }],
        restoreMessages: [
          { kind: 'sysex', data: [0xf0, 0, 0x32, 9, 0x49, 0, 0, 0, 2, 0x1f, 1, 0, 0, 0x1e, 0, 0, 0, 0, 0x76, 1, 0xf7] },
        ],
      },
      { kind: 'mixloft', targetId: 'rack-2', program: 7, ccs: [] },
    ]);
  });

  test('a MIDI receiver served by a ready rack goes to the rack, and its MIDI route is what others silence around', () => {
    const targets: CompanionTarget[] = [
      { id: 'rack-1', name: 'Rack', active: true, ready: true, pluginsReady: true, activeSlot: 'A', midiPort: 'PA' },
    ];
    const blocks = [block('1', 'a10', { overrides: { drive: false } })];
    const [only] = buildPresetTimeline(project, track(blocks), targets, true);
    expect(only.route).toEqual({ kind: 'mixloft', targetId: 'rack-1', program: 10, ccs: [{ cc: 20, value: 0 }] });
    expect(only.mute).toEqual([{ portName: 'PB', messages: [pc(1, 4)] }]);
  });
});

test('a set-list song carries cues for a MIDI-script song and presets for an automatic one', () => {
  const cues = [
    { id: 'l', name: '', destinationId: 'A', trigger: 'load' as const, messages: [{ kind: 'pc' as const, program: 1 }] },
    { id: 'p', name: '', destinationId: 'A', trigger: 'play' as const, messages: [{ kind: 'pc' as const, program: 2 }] },
  ];
  const lists = setlistTimelines({ project: () => project, targets: () => [], mute: () => false, preloading: () => false });
  const scripted = track([block('1', 'a10')], { presetControlMode: 'midi-script', midiCues: cues });
  const automatic = track([block('1', 'a10'), block('2', 'a11')], { presetControlMode: 'automatic', midiCues: cues });
  expect([lists.midi(scripted).length, lists.loadMidi(scripted).length, lists.presets(scripted, null).length]).toEqual([1, 1, 0]);
  expect([lists.midi(automatic).length, lists.loadMidi(automatic).length, lists.presets(automatic, null).length]).toEqual([
    0, 0, 2,
  ]);
  const pedalboard = lists.presets({ ...automatic, presetControlMode: 'pedalboard' }, null);
  expect(pedalboard.map((b) => [b.oneShot, b.atSec])).toEqual([[true, 0]]);
});

describe('a pedalboard song opens with one block', () => {
  // Racks: rack-2 ready; "off" is a rack destination switched off. Bank 1 holds a rack preset and a
  // MIDI one (which the companion cannot hold: the board sends it itself); bank 2 a rack preset on
  // the switched-off rack; bank 3 nothing the companion can hold.
  const rack: CompanionTarget = { id: 'rack-2', name: 'Rack', active: true, ready: true, pluginsReady: true, activeSlot: 'A' };
  const board: Project = {
    ...project,
    presetDestinations: [
      ...project.presetDestinations,
      { id: 'OFF', name: 'OFF', enabled: false, kind: 'mixloft', mixoTargetId: 'rack-2' },
    ],
    presetGroups: [...project.presetGroups, { id: 'gOFF', name: 'OFF', targetId: 'OFF' }],
    presets: [
      ...project.presets,
      { id: 'r9', name: '', program: 9, group: 'gR' },
      { id: 'off4', name: '', program: 4, group: 'gOFF' },
    ],
    pedalboardMode: 'banks',
    pedalboardBanks: [
      { id: 'bank-1', name: '', presetIds: ['r7', 'a10', null, null] },
      { id: 'bank-2', name: '', presetIds: ['r9', 'off4', null, null] },
      { id: 'bank-3', name: '', presetIds: ['b3', null, null, null] },
    ],
  };
  const song = (first: string | null, extra: Partial<Track> = {}) =>
    track([block('1', first, { overrides: { drive: true } }), block('2', 'a11')], {
      title: 'Song X',
      presetControlMode: 'pedalboard',
      pedalboardStartBankId: 'bank-2',
      ...extra,
    });
  const onStage = (presetId: string | null, bankIndex: number, mods: Record<string, boolean> = {}): BoardChoice => ({
    presetId,
    bankIndex,
    mods,
  });
  const rackSlot = (slot: number, program: number) => ({ slot, targetId: 'rack-2', program, ccs: [] });

  test.each<[string, Track, BoardChoice | null, boolean, Project, unknown, unknown]>([
    [
      "a later song: the first block's preset without its switches, its start bank loaded with that slot first",
      song('r9'),
      null,
      true,
      board,
      { kind: 'mixloft', targetId: 'rack-2', program: 9, ccs: [] },
      { slots: [rackSlot(0, 9)], initialSlot: 0 },
    ],
    [
      'the song on stage: the preset and switches chosen there, and the bank the board is on',
      song('r9'),
      onStage('a10', 0, { drive: true }),
      true,
      board,
      { kind: 'midi', portName: 'PA', messages: [pc(0, 9), cc(0, 20, 127)], restoreMessages: [pc(0, 9), cc(0, 20, 127)] },
      { slots: [rackSlot(0, 7)], initialSlot: null },
    ],
    [
      'the song on stage on a rack slot of its bank',
      song('r9'),
      onStage('r7', 0),
      true,
      board,
      { kind: 'mixloft', targetId: 'rack-2', program: 7, ccs: [] },
      { slots: [rackSlot(0, 7)], initialSlot: 0 },
    ],
    [
      'no bank without preloading',
      song('r9'),
      null,
      false,
      board,
      { kind: 'mixloft', targetId: 'rack-2', program: 9, ccs: [] },
      undefined,
    ],
    [
      'no bank on the classic board',
      song('r9'),
      null,
      true,
      { ...board, pedalboardMode: 'classic' },
      { kind: 'mixloft', targetId: 'rack-2', program: 9, ccs: [] },
      undefined,
    ],
    [
      'no bank when the companion can hold none of its slots',
      song('b3', { pedalboardStartBankId: 'bank-3' }),
      null,
      true,
      board,
      { kind: 'midi', portName: 'PB', messages: [pc(1, 2)], restoreMessages: [pc(1, 2)] },
      undefined,
    ],
    [
      'without a start bank the first bank',
      song('r7', { pedalboardStartBankId: undefined }),
      null,
      true,
      board,
      { kind: 'mixloft', targetId: 'rack-2', program: 7, ccs: [] },
      { slots: [rackSlot(0, 7)], initialSlot: 0 },
    ],
  ])('%s', (_name, t, choice, preloading, p, route, bank) => {
    const blocks = buildOneShotBlock(p, t, [rack], false, choice, preloading);
    expect(blocks).toHaveLength(1);
    expect(blocks[0]).toMatchObject({ atSec: 0, prepareAtSec: 0, oneShot: true, route });
    expect(blocks[0].bank ?? undefined).toEqual(bank === undefined ? undefined : expect.objectContaining(bank));
  });

  test('the bank goes under the key the stage board loads it by', () => {
    const [only] = buildOneShotBlock(board, song('r9'), [rack], false, onStage('r7', 0), true);
    expect(only.bank?.id).toMatch(/^bank-1:/);
    const [later] = buildOneShotBlock(board, song('r9'), [rack], false, null, true);
    expect(later.bank?.id).toMatch(/^bank-2:/);
    expect(later.bank?.id).not.toBe(only.bank?.id);
  });

  test('an opening preset in a slot the companion cannot serve stops the building with the title', () => {
    expect(() => buildOneShotBlock(board, song('off4'), [rack], false, null, true)).toThrow(
      INITIAL_PRESET_UNAVAILABLE + 'Song X',
    );
    // the same choice made on stage, and without preloading nothing is loaded, so nothing fails
    expect(() => buildOneShotBlock(board, song('r9'), [rack], false, onStage('off4', 1), true)).toThrow(
      INITIAL_PRESET_UNAVAILABLE + 'Song X',
    );
    expect(buildOneShotBlock(board, song('off4'), [rack], false, null, false)).toHaveLength(1);
  });

  test('a song without blocks opens with nothing', () => {
    expect(buildOneShotBlock(board, track([], { presetControlMode: 'pedalboard' }), [rack], false, null, true)).toEqual([]);
  });
});
