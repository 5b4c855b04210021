import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { block, track } from '../../../project/fixtures';
import type { Track } from '../../../project';
import { buildGroupQueue, type GroupAction, type QueueReadyFor, type TransportObject } from './queue';
import type { GroupState } from './session';
import { LAYOUT_DIFFERS, SONG_MISSING, StageGroupLink, type StageFollower, type StageSessionPort } from './stageGroup';

// 8 s songs; "b" appears twice.
const songs: Track[] = [track('a'), track('b'), track('b')];

class FakePlayer implements StageFollower {
  state = { index: 0, position: 0, playing: false, loading: false, readyTrackId: 'a' as string | null, pause: null as unknown };
  log: string[] = [];
  private listeners = new Set<() => void>();
  constructor(public tracks: Track[]) {}
  subscribe(l: () => void) {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
  patch(p: Partial<FakePlayer['state']>) {
    this.state = { ...this.state, ...p };
    for (const l of [...this.listeners]) l();
  }
  followSong(index: number) {
    this.log.push(`song ${index}`);
    this.patch({ index, loading: true, readyTrackId: null });
  }
  followSeek(t: number) {
    this.log.push(`seek ${t}`);
    this.patch({ position: t });
  }
  followPlaying(playing: boolean) {
    if (playing === this.state.playing) return;
    this.log.push(playing ? 'play' : 'hold');
    this.patch({ playing });
  }
  followMessage(text: string) {
    this.log.push(`message ${text}`);
  }
}

function rig(master = false) {
  let now = 1000;
  let handler: ((a: GroupAction) => void) | null = null;
  const sent: TransportObject[] = [];
  const ready: [boolean, QueueReadyFor | null | undefined][] = [];
  const listeners = new Set<() => void>();
  const session: StageSessionPort & { snapshot: GroupState } = {
    snapshot: { status: 'connected', master, problem: null, transport: null } as GroupState,
    subscribe: (l) => (listeners.add(l), () => listeners.delete(l)),
    send: (a) => (sent.push(a as TransportObject), true),
    setReady: (r, e) => void ready.push([r, e]),
    registerPlayback: (h) => ((handler = h), () => (handler = null)),
  };
  let n = 0;
  const link = new StageGroupLink(
    session,
    () => `plan${++n}`,
    () => now,
  );
  const player = new FakePlayer(songs);
  const detach = link.attach(player);
  return {
    link,
    player,
    sent,
    ready,
    detach,
    receive: (a: GroupAction) => handler?.(a),
    setNow: (t: number) => (now = t),
    setSession: (p: Partial<GroupState>) => {
      session.snapshot = { ...session.snapshot, ...p };
      for (const l of [...listeners]) l();
    },
  };
}

const queue = buildGroupQueue(songs, 'q');
const transport = (entryIndex: number, extra: Partial<TransportObject> = {}): TransportObject => ({
  type: 'transport',
  trackId: queue.entries[entryIndex].trackId,
  position: 2,
  playing: true,
  rate: 1,
  executeAt: 1650,
  queue,
  entryIndex,
  ...extra,
});

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('a member following the group', () => {
  it('prepares the song on stage, reports ready, and starts at the instant', async () => {
    const r = rig();
    r.receive(transport(0));
    await vi.advanceTimersByTimeAsync(0);
    expect(r.player.log).toEqual(['seek 2']);
    expect(r.ready).toEqual([[true, { planId: 'q', entryId: 'q:0' }]]);
    r.setNow(1649);
    await vi.advanceTimersByTimeAsync(649);
    expect(r.player.state.playing).toBe(false);
    r.setNow(1650);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.player.log).toEqual(['seek 2', 'play']);
  });

  it('moves to the entry by occurrence and applies the transport once that song is ready', async () => {
    const r = rig();
    r.receive(transport(2, { playing: false, position: 3 }));
    expect(r.player.log).toEqual(['song 2']);
    r.player.patch({ loading: false, readyTrackId: 'b' });
    await vi.advanceTimersByTimeAsync(0);
    expect(r.player.log).toEqual(['song 2', 'seek 3']);
    expect(r.ready.at(-1)).toEqual([true, { planId: 'q', entryId: 'q:2' }]);
  });

  it.each<[string, Track[], string]>([
    ['a song missing here', [track('a'), track('b')], `message ${SONG_MISSING}`],
    [
      'another block layout',
      [track('a'), track('b'), track('b', { blocks: [block('x', { bars: 8 })] })],
      `message ${LAYOUT_DIFFERS}`,
    ],
  ])('refuses %s and reports not ready', async (_, local, message) => {
    const r = rig();
    r.player.tracks = local;
    r.player.patch({ index: 2 < local.length ? 2 : 0, readyTrackId: 'b' });
    r.receive(transport(2));
    await vi.advanceTimersByTimeAsync(2000);
    expect(r.player.log).toContain(message);
    expect(r.player.log).not.toContain('play');
    expect(r.ready.at(-1)).toEqual([false, undefined]);
  });

  it('hands over readiness on detach and stops following', async () => {
    const r = rig();
    r.detach();
    expect(r.ready.at(-1)).toEqual([false, undefined]);
    r.receive(transport(0));
    expect(r.player.log).toEqual([]);
  });
});

describe('the master announcing', () => {
  it('announces the ready song once, and a new song after a step with the playing state it left', async () => {
    const r = rig(true);
    expect(r.sent).toHaveLength(1);
    expect(r.sent[0]).toMatchObject({ trackId: 'a', playing: false, entryIndex: 0, executeAt: 1000, queue: { id: 'plan1' } });
    r.player.patch({ position: 1 });
    expect(r.sent).toHaveLength(1);
    r.player.patch({ playing: true });
    r.link.withdraw();
    r.player.patch({ index: 1, loading: true, readyTrackId: null, playing: false });
    r.player.patch({ loading: false, readyTrackId: 'b', position: 0 });
    expect(r.sent[1]).toMatchObject({ trackId: 'b', playing: true, entryIndex: 1, executeAt: 1650 });
  });

  it('sends nothing for a play whose queue cannot be built, and a stop without a queue', async () => {
    const r = rig(true);
    r.player.tracks = [{ ...track('a'), playbackRate: 9 }];
    expect(await r.link.sendTransport(r.player.tracks[0], 0, true)).toBe(true);
    expect(await r.link.sendTransport(r.player.tracks[0], 0, false)).toBe(true);
    expect(r.sent.at(-1)).toEqual({ type: 'transport', trackId: 'a', position: 0, playing: false, rate: 1, executeAt: 1000 });
    expect(r.player.log.filter((l) => l.startsWith('message'))).toEqual(
      Array(2).fill(`message Не удалось подготовить сет-лист группы. Проверьте длительности и скорость песен.`),
    );
  });

  it('forgets its announcement when the group is gone', () => {
    const r = rig(true);
    r.setSession({ status: 'disconnected' });
    r.setSession({ status: 'connected' });
    expect(r.sent).toHaveLength(2);
  });
});
