import { describe, expect, it } from 'vitest';
import type { AudioStatus, AudioStemInput, SetlistSongInput } from '../../../lib/core';
import { block, track } from '../../../project/fixtures';
import type { Track } from '../../../project';
import { buildSetlistSongs, emptyTimelines, needsCompanion } from '../../native-setlist';
import {
  COMPANION_NOT_READY,
  ENTRY_NOT_FOUND,
  GROUP_CLOSED,
  GROUP_SETLIST_CHANGED,
  NO_PLAN,
  QUEUE_UNREADABLE,
  READINESS_UNKNOWN,
  SETLIST_NOT_PREPARED,
  SETLIST_NOT_READY,
  SONG_NOT_HERE,
  START_TIME_UNKNOWN,
  TOO_MANY_SONGS,
  buildEntryMap,
  buildGroupCatalog,
  buildGroupSongs,
  groupEntryIndex,
  layoutDiffers,
  prepareGroupSetlist,
  projectTransport,
  rateOutOfRange,
  type GroupSetlistPort,
  type SongRecords,
} from './groupSetlist';
import { buildGroupQueue, type TransportObject } from './queue';

// 8 s songs (one block of four bars at 120 bpm); "b" is on the list twice, with a 10 s break after the first.
const songs: Track[] = [track('a'), track('b', { breakAfterSec: 10 }), track('b', { title: 'B again' })];
const records = (stemSets: (t: Track) => AudioStemInput[][] = () => []): SongRecords => ({
  build: (list, board) =>
    buildSetlistSongs(list, 0, {
      outputs: [{ id: 'out' }],
      stemSets,
      timelines: emptyTimelines,
      board: board ? { bankIndex: 1, presetId: null, mods: {} } : null,
    }),
  needsCompanion,
  companionAudioReady: false,
});
const context = records();

const transport = (tracks: Track[], entryIndex: number, extra: Partial<TransportObject> = {}): TransportObject => {
  const queue = buildGroupQueue(tracks, 'q', true);
  return {
    type: 'transport',
    trackId: queue.entries[entryIndex]?.trackId ?? 'a',
    position: 2,
    playing: true,
    rate: 1,
    executeAt: 1000,
    queue,
    entryIndex,
    ...extra,
  };
};

const status = (extra: Partial<AudioStatus> = {}): AudioStatus => ({
  position: 0,
  duration: 8,
  playing: false,
  sample_rate: 48000,
  playback_rate: 1,
  error: null,
  warning: null,
  end_remaining_ms: null,
  track_id: 'b',
  setlist_active: true,
  pedalboard_preparing: false,
  setlist_index: 2,
  setlist_prepared_index: null,
  setlist_plan_id: 'q',
  setlist_generation: 7,
  transition_wait_ms: null,
  setlist_error: null,
  ...extra,
});

describe('buildGroupSongs', () => {
  const clock = { offsetMs: 500, outputLatencyMs: 12 };
  const pick = (s: SetlistSongInput[]) =>
    s.map(({ entryIndex, trackId, groupPlanId, executeAtMs, outputLatencyMs, breakAfterSec }) => ({
      entryIndex,
      trackId,
      groupPlanId,
      executeAtMs,
      outputLatencyMs,
      breakAfterSec,
    }));

  it('times every entry from the transport on, on the engine clock, with its break', () => {
    const built = buildGroupSongs(transport(songs, 0), clock, songs, context);
    expect(pick(built)).toEqual([
      // 1000 + 500; then (8 - 2) s of the first song
      { entryIndex: 0, trackId: 'a', groupPlanId: 'q', executeAtMs: 1500, outputLatencyMs: 12, breakAfterSec: 0 },
      { entryIndex: 1, trackId: 'b', groupPlanId: 'q', executeAtMs: 7500, outputLatencyMs: 12, breakAfterSec: 10 },
      // + 8 s of song and 10 s of break
      { entryIndex: 2, trackId: 'b', groupPlanId: 'q', executeAtMs: 25500, outputLatencyMs: 12, breakAfterSec: 0 },
    ]);
  });

  it.each<[string, Track[], Partial<TransportObject>, (number | undefined)[]]>([
    ['a paused transport: no entry is timed', songs, { playing: false }, [undefined, undefined, undefined]],
    [
      'entries after a looping entry are not timed',
      [track('a'), track('b', { loop: true }), track('c')],
      {},
      [1500, 7500, undefined],
    ],
  ])('%s', (_, tracks, extra, times) => {
    const built = buildGroupSongs(transport(tracks, 0, extra), clock, tracks, context);
    expect(built.map((s) => s.executeAtMs)).toEqual(times);
    expect(built.every((s) => !('executeAtMs' in s) || s.executeAtMs !== undefined)).toBe(true);
  });

  it('takes the entry alone without auto-advance, and a repeated song by its occurrence', () => {
    const t = transport(songs, 2);
    t.queue = { ...t.queue!, autoAdvance: false };
    const [only, ...rest] = buildGroupSongs(
      t,
      clock,
      songs,
      records((song) => [[{ id: song.title } as never]]),
    );
    expect(rest).toEqual([]);
    expect(only).toMatchObject({ entryIndex: 2, executeAtMs: 1500, stemSets: [[{ id: 'B again' }]] });
  });

  it('plays each song at the rate of its entry', () => {
    const slow = [track('a', { playbackRate: 0.8 })];
    const t = transport(slow, 0, { rate: 0.8 });
    const [built] = buildGroupSongs(t, clock, [track('a')], context);
    expect(built.playbackRate).toBe(0.8);
  });

  const big = Array.from({ length: 257 }, (_, i) => track(`s${i}`));
  it.each<[string, TransportObject, Track[], { offsetMs: number }, string]>([
    ['no queue', { ...transport(songs, 0), queue: undefined }, songs, clock, NO_PLAN],
    [
      'an unreadable queue',
      { ...transport(songs, 0), queue: { ...transport(songs, 0).queue!, version: 2 as 1 } },
      songs,
      clock,
      QUEUE_UNREADABLE,
    ],
    ['257 entries', transport(big, 0), big, clock, TOO_MANY_SONGS],
    ['an entry past the queue', { ...transport(songs, 0), entryIndex: 3 }, songs, clock, ENTRY_NOT_FOUND],
    ['the second occurrence missing here', transport(songs, 0), [track('a'), track('b')], clock, SONG_NOT_HERE],
    [
      'another layout',
      transport(songs, 0),
      [track('a'), track('b', { blocks: [block('x', { bars: 8 })] }), track('b')],
      clock,
      layoutDiffers('Song b'),
    ],
    [
      'a rate of 1.3',
      transport([track('a', { playbackRate: 1.3 })], 0, { rate: 1.3 }),
      [track('a')],
      clock,
      rateOutOfRange('Song a'),
    ],
    ['an unknown clock offset', transport(songs, 0), songs, { offsetMs: NaN }, START_TIME_UNKNOWN],
  ])('refuses %s', (_, t, tracks, c, text) => {
    expect(() => buildGroupSongs(t, { outputLatencyMs: 0, ...c }, tracks, context)).toThrow(text);
  });
});

describe('buildGroupCatalog', () => {
  it('lists each song once with its occurrence, skipping what cannot be built or described', () => {
    const list = [
      track('a'),
      track(''),
      track('x'.repeat(129)),
      track('nostems', { hasBacking: true }),
      track('b', { blocks: [] }),
      track('a'),
    ];
    const catalog = buildGroupCatalog(
      list,
      5,
      records((t) => {
        if (t.id === 'nostems') throw 'Нет файлов: nostems';
        return [];
      }),
      40,
    );
    expect(catalog.map((r) => [r.trackId, r.occurrence, r.startSeconds, r.song.outputLatencyMs])).toEqual([
      ['a', 1, 0, 40],
      ['a', 2, 0, 40],
    ]);
    expect(catalog[0].song.entryIndex).toBe(0);
  });

  it('keeps to the first 256 songs and to 4 MiB', () => {
    const many = Array.from({ length: 300 }, (_, i) => track(`s${i}`));
    expect(buildGroupCatalog(many, 0, context, 0)).toHaveLength(256);
    // Each entry carries about 100 KiB of stem paths: 41 fit.
    const heavy = records(() => [[{ path: 'p'.repeat(100 * 1024) } as never]]);
    const catalog = buildGroupCatalog(many.slice(0, 60), 0, heavy, 0);
    const size = new TextEncoder().encode(JSON.stringify(catalog)).length;
    expect(catalog.length).toBe(40);
    expect(size).toBeLessThanOrEqual(4 * 1024 * 1024 + 60);
  });
});

describe('following the group set list', () => {
  const map = buildEntryMap(songs, transport(songs, 0));
  const follow = { planId: 'q', generation: 7, map };
  it.each<[string, Partial<AudioStatus>, number]>([
    ['the second "b" by its entry', {}, 2],
    ['another plan', { setlist_plan_id: 'r' }, -1],
    ['another generation', { setlist_generation: 8 }, -1],
    ['an inactive set list', { setlist_active: false }, -1],
    ['no song', { track_id: null }, -1],
    ['no entry', { setlist_index: null }, -1],
  ])('maps %s', (_, extra, index) => {
    expect(groupEntryIndex(status(extra), follow)).toBe(index);
  });
});

describe('projectTransport', () => {
  const t = transport(songs, 1, { position: 0, executeAt: 0 });
  it.each<[string, number, Partial<TransportObject>]>([
    ['before the instant: unchanged', -5, { entryIndex: 1, position: 0, playing: true, executeAt: 0 }],
    ['inside the song: now from here', 4000, { entryIndex: 1, position: 4, playing: true, executeAt: 4000 }],
    // 8 s of song and 10 s of break: the second "b" starts at 18 s
    ['inside the break: the next entry at the break end', 9000, { entryIndex: 2, position: 0, playing: true, executeAt: 18000 }],
    ['past the end of the queue: stopped at the last', 40000, { entryIndex: 2, position: 8, playing: false, executeAt: 40000 }],
  ])('%s', (_, now, want) => {
    expect(projectTransport(t, now)).toMatchObject(want);
  });
});

describe('prepareGroupSetlist', () => {
  function port(replies: (AudioStatus | null)[], generation: number | null = 7) {
    const calls: string[] = [];
    const p: GroupSetlistPort = {
      startNativeSetlist: async (s) => (calls.push(`setlist ${s.length}`), generation),
      readAudioStatus: async () => (calls.push('status'), replies.length > 1 ? replies.shift()! : replies[0]),
      bind: async (args) => void calls.push(`bind ${args.code} ${args.generation} ${args.catalog.length}`),
      sleep: async (ms) => void calls.push(`sleep ${ms}`),
    };
    return { p, calls };
  }
  const t = transport(songs, 0);
  const built = buildGroupSongs(t, { offsetMs: 0, outputLatencyMs: 0 }, songs, context);
  const ctx = context;
  const run = (p: GroupSetlistPort, code: string | null = '123456', current = () => true, c = ctx) =>
    prepareGroupSetlist(
      p,
      t,
      built,
      c,
      () => [],
      () => code,
      current,
    );

  it('waits while the engine prepares the pedalboard, then binds under the room code', async () => {
    const { p, calls } = port([status({ pedalboard_preparing: true }), status({ pedalboard_preparing: true }), status()]);
    expect(await run(p)).toEqual({ generation: 7 });
    expect(calls).toEqual(['setlist 3', 'status', 'sleep 20', 'status', 'sleep 20', 'status', 'bind 123456 7 0']);
  });

  const companionSong = { ...built[0], presets: [{ route: { kind: 'mixloft' } } as never] };
  it.each<[string, () => ReturnType<typeof port>, string, Partial<{ code: null; companion: true }>?]>([
    ['no generation', () => port([status()], null), SETLIST_NOT_PREPARED],
    ['no status', () => port([null]), READINESS_UNKNOWN],
    ['an engine error', () => port([status({ error: 'нет звука' })]), 'нет звука'],
    ['a set-list error', () => port([status({ setlist_error: 'stems missing' })]), 'stems missing'],
    ['another plan', () => port([status({ setlist_plan_id: 'r' })]), GROUP_SETLIST_CHANGED],
    ['another generation', () => port([status({ setlist_generation: 8 })]), GROUP_SETLIST_CHANGED],
    ['a pedalboard that never gets ready', () => port([status({ pedalboard_preparing: true })]), SETLIST_NOT_READY],
    ['a closed group', () => port([status()]), GROUP_CLOSED, { code: null }],
  ])('fails on %s without binding', async (_, make, text, opts = {}) => {
    const { p, calls } = make();
    await expect(run(p, opts.code === null ? null : '123456')).rejects.toThrow(text);
    expect(calls.filter((c) => c.startsWith('bind'))).toEqual([]);
    if (text === SETLIST_NOT_READY) expect(calls.filter((c) => c === 'status')).toHaveLength(1500);
  });

  it('refuses a companion song while the companion is not ready, before sending anything', async () => {
    const { p, calls } = port([status()]);
    await expect(
      prepareGroupSetlist(
        p,
        t,
        [companionSong],
        ctx,
        () => [],
        () => 'c',
        () => true,
      ),
    ).rejects.toThrow(COMPANION_NOT_READY);
    expect(calls).toEqual([]);
  });

  it('ends silently once overtaken', async () => {
    let current = true;
    const { p, calls } = port([status({ pedalboard_preparing: true })]);
    p.sleep = async () => void (current = false);
    expect(await run(p, '1', () => current)).toBeNull();
    expect(calls).toEqual(['setlist 3', 'status']);
  });
});
