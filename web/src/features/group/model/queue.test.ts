import { describe, expect, it } from 'vitest';
import { block, track } from '../../../project/fixtures';
import {
  ClockSampleEstimator,
  GroupQueueCompiler,
  allMembersReady,
  buildGroupQueue,
  buildTransportAction,
  entryMatchesTrack,
  estimatePosition,
  isGroupQueuePlan,
  localIndexOfEntry,
  queuePositionAt,
  readyForOfTransport,
  sameReadyFor,
  type GroupQueueEntry,
  type GroupQueuePlan,
  type Participant,
  type TransportObject,
} from './queue';

// 8 s songs (4 bars of 4/4 at 120).
const songs = [track('a'), track('b', { breakAfterSec: 2.4, playbackRate: 2 }), track('c', { loop: true })];

const entry = (i: number, extra: Partial<GroupQueueEntry> = {}): GroupQueueEntry => ({
  entryId: `q:${i}`,
  trackId: `t${i}`,
  durationSeconds: 10,
  startSeconds: 0,
  rate: 1,
  breakAfterSec: 0,
  ...extra,
});
const plan = (entries: GroupQueueEntry[], autoAdvance = true): GroupQueuePlan => ({ id: 'q', version: 1, autoAdvance, entries });
const at = (queue: GroupQueuePlan, entryIndex: number, extra: Partial<TransportObject> = {}): TransportObject => ({
  type: 'transport',
  trackId: queue.entries[entryIndex].trackId,
  position: 0,
  playing: true,
  rate: queue.entries[entryIndex].rate,
  executeAt: 1000,
  queue,
  entryIndex,
  ...extra,
});

describe('the group queue', () => {
  it('is built from the set list with each song timing, rate, rounded break and loop', () => {
    const queue = buildGroupQueue([...songs, track('d', { blocks: [block('x', { startSec: 3 })], audioDurSec: 20 })], 'p', true);
    expect(queue).toMatchObject({ id: 'p', version: 1, autoAdvance: true });
    expect(queue.entries).toEqual([
      { entryId: 'p:0', trackId: 'a', durationSeconds: 8, startSeconds: 0, rate: 1, breakAfterSec: 0 },
      { entryId: 'p:1', trackId: 'b', durationSeconds: 8, startSeconds: 0, rate: 2, breakAfterSec: 2 },
      { entryId: 'p:2', trackId: 'c', durationSeconds: 8, startSeconds: 0, rate: 1, breakAfterSec: 0, loopStartSeconds: 0 },
      { entryId: 'p:3', trackId: 'd', durationSeconds: 20, startSeconds: 3, rate: 1, breakAfterSec: 0 },
    ]);
    expect(() => buildGroupQueue([], 'p')).toThrow('Проверьте длительности и скорость песен.');
  });

  it.each<[string, (p: GroupQueuePlan) => unknown]>([
    ['513 entries', (p) => ({ ...p, entries: Array.from({ length: 513 }, (_, i) => entry(i)) })],
    ['no entries', (p) => ({ ...p, entries: [] })],
    ['version 2', (p) => ({ ...p, version: 2 })],
    ['an id of 129 characters', (p) => ({ ...p, id: 'x'.repeat(129) })],
    ['a rate of 4.01', (p) => ({ ...p, entries: [entry(0, { rate: 4.01 })] })],
    ['a break of 601 s', (p) => ({ ...p, entries: [entry(0, { breakAfterSec: 601 })] })],
    ['a start equal to the duration', (p) => ({ ...p, entries: [entry(0, { startSeconds: 10 })] })],
    ['a loop start equal to the duration', (p) => ({ ...p, entries: [entry(0, { loopStartSeconds: 10 })] })],
    ['a duration over a day', (p) => ({ ...p, entries: [entry(0, { durationSeconds: 86401 })] })],
    ['two equal entry ids', (p) => ({ ...p, entries: [entry(0), entry(0)] })],
    ['a non-boolean auto-advance', (p) => ({ ...p, autoAdvance: 1 })],
  ])('is invalid with %s', (_, change) => {
    expect(isGroupQueuePlan(plan([entry(0), entry(1, { rate: 4, breakAfterSec: 600, loopStartSeconds: 9 })]))).toBe(true);
    expect(isGroupQueuePlan(change(plan([entry(0)])))).toBe(false);
  });

  it('keeps its id while the set list is unchanged and takes a new one on any change', () => {
    let n = 0;
    const compiler = new GroupQueueCompiler(() => `id${++n}`);
    const first = compiler.compile(songs, true);
    expect(first.id).toBe('id1');
    expect(first.entries.map((e) => e.entryId)).toEqual(['id1:0', 'id1:1', 'id1:2']);
    expect(
      compiler.compile(
        songs.map((s) => ({ ...s })),
        true,
      ),
    ).toBe(first);
    const changes: [string, () => GroupQueuePlan][] = [
      ['auto-advance', () => compiler.compile(songs, false)],
      ['a break', () => compiler.compile([songs[0], { ...songs[1], breakAfterSec: 5 }, songs[2]], false)],
      ['a rate', () => compiler.compile([songs[0], { ...songs[1], playbackRate: 1 }, songs[2]], false)],
    ];
    for (const [, change] of changes) {
      const before = compiler.queue!.id;
      const next = change();
      expect(next.id).not.toBe(before);
      expect(next.entries[0].entryId).toBe(`${next.id}:0`);
    }
  });
});

describe('a queue entry on this device', () => {
  const queue = plan([entry(0, { trackId: 'a' }), entry(1, { trackId: 'b' }), entry(2, { trackId: 'a' })]);
  it.each<[string, { id: string }[], Partial<TransportObject>, number]>([
    ['the first occurrence', [{ id: 'b' }, { id: 'a' }, { id: 'a' }], { entryIndex: 0, trackId: 'a' }, 1],
    ['the second occurrence', [{ id: 'b' }, { id: 'a' }, { id: 'a' }], { entryIndex: 2, trackId: 'a' }, 2],
    ['a second occurrence missing here', [{ id: 'a' }, { id: 'b' }], { entryIndex: 2, trackId: 'a' }, -1],
    ['an entry naming another song', [{ id: 'a' }, { id: 'b' }], { entryIndex: 1, trackId: 'a' }, -1],
    ['an entry beyond the queue', [{ id: 'a' }], { entryIndex: 3, trackId: 'a' }, -1],
    [
      'no queue: the first with that id',
      [{ id: 'b' }, { id: 'a' }],
      { queue: undefined, entryIndex: undefined, trackId: 'a' },
      1,
    ],
  ])('%s', (_, local, change, expected) => {
    expect(localIndexOfEntry(local, { ...at(queue, 0), ...change })).toBe(expected);
  });

  it('matches the local song within a millisecond of duration and start', () => {
    const action = at(plan([entry(0, { durationSeconds: 10, startSeconds: 2 })]), 0);
    expect(entryMatchesTrack(action, 10.001, 1.999)).toBe(true);
    expect(entryMatchesTrack(action, 10.0021, 2)).toBe(false);
    expect(entryMatchesTrack(action, 10, 2.0021)).toBe(false);
    expect(entryMatchesTrack({ ...action, trackId: 'other' }, 10, 2)).toBe(false);
    expect(entryMatchesTrack({ ...action, queue: undefined, entryIndex: undefined }, 1, 1)).toBe(true);
  });
});

describe('queuePositionAt', () => {
  // t0 10 s at rate 2 with a 3 s break, t1 10 s from 1 s with a 1 s break, t2 loops from 4 s.
  const queue = plan([
    entry(0, { rate: 2, breakAfterSec: 3 }),
    entry(1, { startSeconds: 1, breakAfterSec: 1 }),
    entry(2, { loopStartSeconds: 4 }),
  ]);
  const last = plan([entry(0), entry(1, { rate: 0.5 })]);
  it.each<[string, TransportObject, number, object]>([
    [
      'before the start: unchanged',
      at(queue, 0, { position: 2 }),
      500,
      { entryIndex: 0, position: 2, playing: true, executeAt: 1000 },
    ],
    ['paused: unchanged', at(queue, 0, { position: 2, playing: false }), 9000, { entryIndex: 0, position: 2, playing: false }],
    ['inside the first song', at(queue, 0), 3000, { entryIndex: 0, position: 4, playing: true, executeAt: 1000 }],
    ['inside its break', at(queue, 0), 7000, { entryIndex: 0, position: 10, playing: false, ended: false }],
    [
      'inside the next song from its first block',
      at(queue, 0),
      10000,
      { entryIndex: 1, position: 2, playing: true, executeAt: 9000 },
    ],
    ['the looping song never advances', at(queue, 2), 1000 + 10000 + 2500, { entryIndex: 2, position: 6.5, playing: true }],
    [
      'past the last entry: ended',
      at(last, 1, { position: 8 }),
      99000,
      { entryIndex: 1, position: 10, playing: false, ended: true },
    ],
  ])('%s', (_, action, now, expected) => {
    expect(queuePositionAt(action, now)).toMatchObject(expected);
  });

  it.each<[string, Partial<TransportObject>, number]>([
    ['no queue', { queue: undefined }, 0],
    ['an entry index beyond the queue', { entryIndex: 3 }, 0],
    ['a position past the entry', { position: 10.5 }, 0],
    ['an unknown start', { executeAt: NaN }, 0],
    ['an unknown now', {}, Infinity],
  ])('fails with %s', (_, change, now) => {
    expect(() => queuePositionAt({ ...at(queue, 0), ...change }, now)).toThrow('Не удалось определить время запуска группы.');
  });
});

describe('readiness', () => {
  const queue = plan([entry(0), entry(1)]);
  it('names the entry, and the prepared queue only when it auto-advances', () => {
    expect(readyForOfTransport(at(queue, 1))).toEqual({ planId: 'q', entryId: 'q:1', queuePrepared: true });
    expect(readyForOfTransport(at({ ...queue, autoAdvance: false }, 1))).toEqual({ planId: 'q', entryId: 'q:1' });
    expect(readyForOfTransport({ ...at(queue, 1), trackId: 'x' })).toBeNull();
    expect(readyForOfTransport('play')).toBeNull();
  });

  it.each<[string, object | null, object | null, boolean]>([
    ['equal', { planId: 'q', entryId: 'q:1' }, { planId: 'q', entryId: 'q:1' }, true],
    ['another entry', { planId: 'q', entryId: 'q:1' }, { planId: 'q', entryId: 'q:0' }, false],
    ['prepared against absent', { planId: 'q', entryId: 'q:1', queuePrepared: true }, { planId: 'q', entryId: 'q:1' }, false],
    ['one missing', null, { planId: 'q', entryId: 'q:1' }, false],
    ['both missing', null, null, false],
  ])('records compare: %s', (_, a, b, same) => {
    expect(sameReadyFor(a as never, b as never)).toBe(same);
  });

  const r = { planId: 'q', entryId: 'q:1' };
  const member = (ready: boolean, readyFor: object | null): Participant =>
    ({ id: 'm', name: 'm', master: false, ready, readyFor }) as Participant;
  const master: Participant = { id: 'x', name: 'x', master: true, ready: false, readyFor: null };
  it.each<[string, Participant[], boolean]>([
    ['only the master', [master], true],
    ['nobody', [], true],
    ['a member ready for it', [master, member(true, r)], true],
    ['a member ready for another entry', [master, member(true, { ...r, entryId: 'q:0' })], false],
    ['a member not ready', [master, member(false, r)], false],
  ])('all members ready: %s', (_, list, expected) => {
    expect(allMembersReady(list, r)).toBe(expected);
  });
});

describe('the transport action', () => {
  const queue = plan([entry(0, { trackId: 'a', rate: 1.5 })]);
  it.each<[boolean, number]>([
    [true, 10650],
    [false, 10000],
  ])('playing %s is executed at now + lead', (playing, executeAt) => {
    expect(buildTransportAction('a', -3, playing, 1.5, { queue, entryIndex: 0 }, () => 10000)).toEqual({
      type: 'transport',
      trackId: 'a',
      position: 0,
      playing,
      rate: 1.5,
      executeAt,
      queue,
      entryIndex: 0,
    });
  });

  it.each<[string, string, number, number]>([
    ['another song', 'b', 1.5, 0],
    ['another rate', 'a', 1, 0],
    ['a missing entry', 'a', 1.5, 1],
  ])('refuses %s', (_, id, rate, entryIndex) => {
    expect(() => buildTransportAction(id, 0, true, rate, { queue, entryIndex })).toThrow('Обновите репертуар.');
  });

  it.each<[string, Partial<TransportObject>, number, number]>([
    ['paused stays', { playing: false }, 9000, 5],
    ['before the start stays', {}, 500, 5],
    ['advances by the rate', { rate: 2 }, 3000, 9],
    ['stops at the duration', {}, 99000, 10],
  ])('estimated position: %s', (_, change, now, expected) => {
    const action: TransportObject = {
      type: 'transport',
      trackId: 'a',
      position: 5,
      playing: true,
      rate: 1,
      executeAt: 1000,
      ...change,
    };
    expect(estimatePosition(action, 10, now)).toBe(expected);
  });
});

describe('ClockSampleEstimator', () => {
  it('takes the offset of the shortest round trip among the last eight', () => {
    const clock = new ClockSampleEstimator();
    // [sent, received, peer, expected offset]
    const steps: [number, number, number, number | null][] = [
      [0, 100, 550, 500],
      [1000, 1040, 1520, 500], // rtt 40 wins: 1520 - 1000 - 20
      [2000, 2040, 2600, 580], // an equal round trip: the later wins
      [3000, 13001, 0, null], // over ten seconds: ignored
      [4000, 3999, 0, null], // negative: ignored
      [NaN, 1, 1, null],
      [5000, 15000, 10000, 580], // exactly ten seconds counts but is not the best
    ];
    for (const [sent, received, peer, expected] of steps) expect(clock.sample(sent, received, peer)).toBe(expected);
  });

  it('forgets a best sample once eight newer ones arrived, and everything at reset', () => {
    const clock = new ClockSampleEstimator();
    clock.sample(0, 10, 105);
    for (let i = 1; i <= 7; i++) expect(clock.sample(i * 100, i * 100 + 50, i * 100 + 325)).toBe(100);
    expect(clock.sample(800, 850, 1100)).toBe(275);
    clock.reset();
    expect(clock.sample(0, 200, 400)).toBe(300);
  });
});
