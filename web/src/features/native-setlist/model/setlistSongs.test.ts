import { describe, expect, test } from 'vitest';
import type { AudioStemInput } from '../../../lib/core';
import { block, track } from '../../../project/fixtures';
import type { Track } from '../../../project';
import { buildSetlistSongs, companionArmKey, emptyTimelines, setlistBreakSeconds } from './setlistSongs';

const stem = { id: 's1', name: 'mix', fileName: 'mix.wav', enabled: true, volume: 0.8, outputId: 'gone' };
const withAudio = (id: string, extra: Partial<Track> = {}) => track(id, { hasBacking: true, audioStems: [stem], ...extra });
const sets = (t: Track): AudioStemInput[][] =>
  t.hasBacking ? [[{ id: 's1', path: `/a/${t.id}.wav`, enabled: true, volume: 0.8, offsetMs: 0, outputId: 'main' }]] : [];
const context = { outputs: [{ id: 'main' }], stemSets: sets, timelines: emptyTimelines };

describe('the songs handed to the engine', () => {
  test('from the song on stage to the end, in member order, each with its plan, levels and break', () => {
    const songs = buildSetlistSongs(
      [
        withAudio('a'),
        withAudio('b', { playbackRate: 0.9, offsetMs: -40, backingVolume: 0.7, breakAfterSec: 12.4 }),
        track('c', { blocks: [block('c1', { bars: 4, bpm: 120 })], breakAfterSec: 900 }),
      ],
      1,
      context,
    );
    expect(songs.map((s) => s.entryIndex)).toEqual([1, 2]);
    expect(Object.keys(songs[0])).toEqual([
      'entryIndex',
      'trackId',
      'stemSets',
      'plan',
      'playbackRate',
      'offsetMs',
      'backingVolume',
      'breakAfterSec',
      'midi',
      'loadMidi',
      'presets',
    ]);
    expect(songs[0]).toMatchObject({ trackId: 'b', playbackRate: 0.9, offsetMs: -40, backingVolume: 0.7, breakAfterSec: 12 });
    // a stem whose output is gone goes to the first configured one
    expect(songs[0].plan.blocks[0].stems[0].outputId).toBe('main');
    expect(songs[0].plan.trackId).toBe('b');
    // no audio: no stem sets, and still a plan of its bar-timed length
    expect(songs[1]).toMatchObject({ trackId: 'c', stemSets: [], breakAfterSec: 600, plan: { durationSeconds: 8 } });
  });

  test('on the last song a one-song list; defaults for a song without rate, offset or level', () => {
    const songs = buildSetlistSongs([track('a'), track('b', { playbackRate: undefined, backingVolume: undefined })], 1, context);
    expect(songs).toHaveLength(1);
    expect(songs[0]).toMatchObject({ entryIndex: 1, playbackRate: 1, offsetMs: 0, backingVolume: 1 });
  });

  test.each([
    [12.4, 12],
    [900, 600],
    [-3, 0],
    [Number.NaN, 0],
  ])('a break of %s s is sent as %s', (given, sent) => {
    expect(setlistBreakSeconds({ breakAfterSec: given })).toBe(sent);
  });

  test('a boosted backing goes at full level, which the engine accepts', () => {
    expect(buildSetlistSongs([withAudio('a', { backingVolume: 1.4 })], 0, context)[0].backingVolume).toBe(1);
  });

  test('a song whose files cannot be found stops the building with its text', () => {
    const missing = () => {
      throw 'Не найдены пути дорожек: a';
    };
    expect(() => buildSetlistSongs([withAudio('a')], 0, { ...context, stemSets: missing })).toThrow('Не найдены пути дорожек: a');
  });

  test("only the song on stage gets the stage pedalboard's choice", () => {
    const seen: [string, unknown][] = [];
    const timelines = { ...emptyTimelines, presets: (t: Track, board: unknown) => (seen.push([t.id, board]), []) };
    const board = { bankIndex: 1, presetId: 'p2', mods: { fx1: true } };
    buildSetlistSongs([track('a'), track('b'), track('c')], 1, { ...context, timelines, board });
    expect(seen).toEqual([
      ['b', board],
      ['c', null],
    ]);
  });
});

describe('when the companion makes the set list be handed over again', () => {
  const base = {
    enabled: true,
    muteInactive: false,
    recovery: 0,
    status: { audioReady: true, instanceId: 'a', targets: [{ id: 't1' }] },
  };
  test('a fresh status answer, or a target playing its other slot, changes nothing', () => {
    expect(companionArmKey({ ...base, status: { ...base.status, targets: [{ id: 't1' }] } })).toBe(companionArmKey(base));
    expect(
      companionArmKey({ ...base, status: { ...base.status, targets: [{ id: 't1', activeSlot: 'B' } as { id: string }] } }),
    ).toBe(companionArmKey(base));
  });
  test.each([
    ['audio readiness', { status: { ...base.status, audioReady: false } }],
    ['instance', { status: { ...base.status, instanceId: 'b' } }],
    ['targets', { status: { ...base.status, targets: [{ id: 't2' }] } }],
    ['recovery', { recovery: 1 }],
    ['mute switch', { muteInactive: true }],
    ['enablement', { enabled: false }],
  ])('a change of %s does', (_, change) => {
    expect(companionArmKey({ ...base, ...change })).not.toBe(companionArmKey(base));
  });
});
