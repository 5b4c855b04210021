import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Lang } from '../../../i18n';
import { block, track } from '../../../project/fixtures';
import type { Track } from '../../../project';
import type { AudioStatus, SetlistSongInput } from '../../../lib/core';
import { buildSetlistSongs, emptyTimelines, needsCompanion } from '../../native-setlist';
import { buildGroupQueue, type GroupAction, type QueueReadyFor, type TransportObject } from './queue';
import type { GroupState } from './session';
import { LAYOUT_DIFFERS, SONG_MISSING, StageGroupLink, type StageFollower, type StageSessionPort } from './stageGroup';
import { BROWSER_NEEDS_APP, GROUP_START_FAILED, type GroupSetlistFollow } from './stagePrepare';

// 8 s songs; "b" appears twice.
const songs: Track[] = [track('a'), track('b'), track('b')];

class FakePlayer implements StageFollower {
  state = {
    index: 0,
    position: 0,
    playing: false,
    loading: false,
    readyTrackId: 'a' as string | null,
    pause: null as unknown,
    mode: 'audio',
    autoAdvance: false,
    resetting: false,
  };
  log: string[] = [];
  follow: GroupSetlistFollow | null = null;
  missing = false;
  private listeners = new Set<() => void>();
  constructor(
    public tracks: Track[],
    public desktop = false,
  ) {}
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
  followStart(native: boolean) {
    this.log.push(native ? 'engine plays' : 'play');
    this.patch({ playing: true });
  }
  followMessage(text: string) {
    this.log.push(`message ${text}`);
  }
  halted: string | null = null;
  followHalt(reason: string | null) {
    if (reason === this.halted) return;
    this.halted = reason;
    this.log.push(`halt ${reason}`);
    if (reason !== null) this.patch({ playing: false });
  }
  followLeft() {
    this.log.push('left');
    this.patch({ playing: false, pause: null });
  }
  followRate(rate: number) {
    this.log.push(`rate ${rate}`);
  }
  followGroupSetlist(follow: GroupSetlistFollow | null) {
    this.log.push(follow ? 'engine set list' : 'set list ended');
    this.follow = follow;
  }
  followEngine(index: number, status: AudioStatus) {
    this.log.push(`engine song ${index} at ${status.position}`);
    this.patch({ index, readyTrackId: this.tracks[index].id, position: status.position, playing: status.playing });
  }
  audioMissing() {
    return this.missing;
  }
  settled() {
    this.log.push('settled');
    return Promise.resolve();
  }
  songRecords() {
    const build = (list: readonly Track[]) =>
      buildSetlistSongs(list, 0, { outputs: [], stemSets: () => [], timelines: emptyTimelines });
    return Promise.resolve({ build, needsCompanion, companionAudioReady: true });
  }
}

/** A recording engine whose status reports the set list it was last handed. */
function fakeEngine(calls: string[]) {
  let generation = 4;
  let planId: string | null = null;
  let entry: number | null = null;
  const engine = {
    statusExtra: {} as Partial<AudioStatus>,
    bindFailure: null as string | null,
    scheduled: true,
    pauseAudio: async () => void calls.push('pause'),
    readAudioStatus: async (): Promise<AudioStatus> => ({
      ...engineStatus(planId, generation, entry),
      ...engine.statusExtra,
    }),
    readAudioClock: async () => ({ nowMs: 50_000, generation: 1, outputLatencyMs: 10 }),
    startNativeSetlist: async (list: SetlistSongInput[]) => {
      calls.push(`setlist ${list.map((s) => `${s.entryIndex}@${s.executeAtMs ?? '-'}`).join(' ')}`);
      generation += 1;
      planId = list[0].groupPlanId ?? null;
      entry = list[0].entryIndex;
      return generation;
    },
    cancelNativeSetlist: async () => void calls.push('cancel set list'),
    scheduleAudioStart: async (at: number, _: () => boolean, seconds: number) => {
      calls.push(`start at ${at} from ${seconds}`);
      return engine.scheduled;
    },
    cancelScheduledStart: async () => void calls.push('cancel start'),
    bindGroup: async (args: { code: string; generation: number; catalog: unknown[] }) => {
      calls.push(`bind ${args.code} ${args.generation} catalog ${args.catalog.length}`);
      if (engine.bindFailure) throw new Error(engine.bindFailure);
    },
  };
  return engine;
}

function engineStatus(planId: string | null, generation: number, entry: number | null): AudioStatus {
  return {
    position: 2,
    duration: 8,
    playing: false,
    sample_rate: 48000,
    playback_rate: 1,
    error: null,
    warning: null,
    end_remaining_ms: null,
    track_id: entry === null ? null : songs[entry].id,
    setlist_active: planId !== null,
    pedalboard_preparing: false,
    setlist_index: entry,
    setlist_prepared_index: null,
    setlist_plan_id: planId,
    setlist_generation: generation,
    transition_wait_ms: null,
    setlist_error: null,
  };
}

function rig(master = false, desktop = false, lang: Lang = 'ru') {
  let now = 1000;
  let handler: ((a: GroupAction) => void) | null = null;
  const sent: TransportObject[] = [];
  const ready: [boolean, QueueReadyFor | null | undefined][] = [];
  const listeners = new Set<() => void>();
  const session: StageSessionPort & { snapshot: GroupState } = {
    snapshot: { status: 'connected', master, problem: null, transport: null, code: '123456' } as GroupState,
    subscribe: (l) => (listeners.add(l), () => listeners.delete(l)),
    send: (a) => (sent.push(a as TransportObject), true),
    setReady: (r, e) => void ready.push([r, e]),
    registerPlayback: (h) => ((handler = h), () => (handler = null)),
  };
  let n = 0;
  const calls: string[] = [];
  const engine = fakeEngine(calls);
  const link = new StageGroupLink(session, {
    createId: () => `plan${++n}`,
    now: () => now,
    engine: desktop ? engine : null,
    sleep: () => Promise.resolve(),
    lang: () => lang,
  });
  const player = new FakePlayer(songs, desktop);
  const detach = link.attach(player);
  return {
    link,
    player,
    engine,
    calls,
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
    ['a song missing here', [track('a'), track('b')], `message ${SONG_MISSING.ru}`],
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
    // The player clears its break before it moves: the song it leaves is not announced again.
    r.player.patch({ pause: null, playing: false });
    expect(r.sent).toHaveLength(1);
    r.player.patch({ index: 1, loading: true, readyTrackId: null });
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

describe('the group queue on the engine', () => {
  const autoQueue = buildGroupQueue(songs, 'q', true);
  const auto = (extra: Partial<TransportObject> = {}) => transport(0, { queue: autoQueue, ...extra });

  it('hands the queue to the engine timed on its clock, binds it, and lets the engine start at the instant', async () => {
    const r = rig(false, true);
    r.receive(auto());
    await vi.advanceTimersByTimeAsync(0);
    // engine clock 50000 read at local 1000: offset 49000; 6 s left of "a", then 8 s of "b"
    expect(r.calls).toEqual(['pause', 'setlist 0@50650 1@56650 2@64650', 'bind 123456 5 catalog 3', 'start at 1650 from 2']);
    expect(r.player.log).toEqual(['seek 2', 'settled', 'engine set list']);
    expect(r.ready).toEqual([[true, { planId: 'q', entryId: 'q:0', queuePrepared: true }]]);
    r.setNow(1650);
    await vi.advanceTimersByTimeAsync(650);
    expect(r.player.log.at(-1)).toBe('engine plays');
    const status = engineStatus('q', 5, 2);
    expect([r.player.follow!.songOf(status), r.player.follow!.atEnd(status)]).toEqual([2, true]);
    expect(r.player.follow!.songOf({ ...status, setlist_generation: 4 })).toBe(-1);
  });

  it('joining a song that plays, shows where it stands now and lets the engine catch up from the instant it passed', async () => {
    const r = rig(false, true);
    const handOver = r.engine.startNativeSetlist;
    // Half a second goes by while the set list is prepared.
    r.engine.startNativeSetlist = (list) => (r.setNow(1500), handOver(list));
    r.receive(auto({ executeAt: 0, position: 1 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(r.player.log.filter((l) => l.startsWith('seek'))).toEqual(['seek 2', 'seek 2.5']);
    expect(r.calls.at(-1)).toBe('start at 1000 from 2');
  });

  it.each<[string, (r: ReturnType<typeof rig>) => void, string]>([
    [
      'a refused binding',
      (r) => (r.engine.bindFailure = 'native group registration changed'),
      'native group registration changed',
    ],
    ['a group closed meanwhile', (r) => r.setSession({ code: null }), 'Группа уже закрыта'],
    ['an engine error', (r) => (r.engine.statusExtra = { error: 'Аудиовыход недоступен' }), 'Аудиовыход недоступен'],
    ['a set list the engine does not report', (r) => (r.engine.statusExtra = { setlist_active: false }), GROUP_START_FAILED.ru],
    ['missing audio', (r) => (r.player.missing = true), GROUP_START_FAILED.ru],
  ])('on %s shows the text, ends the set list and is not ready', async (_, arrange, text) => {
    const r = rig(false, true);
    arrange(r);
    r.receive(auto());
    await vi.advanceTimersByTimeAsync(2000);
    expect(r.player.log).toContain(`message ${text}`);
    expect(r.player.log).not.toContain('engine plays');
    expect(r.player.log.includes('engine set list')).toBe(r.player.log.includes('set list ended'));
    expect(r.ready.at(-1)).toEqual([false, undefined]);
  });

  it('holds the song and says why once the link is lost mid-song, until the next transport', async () => {
    const r = rig(false, true);
    r.receive(auto());
    await vi.advanceTimersByTimeAsync(0);
    r.setNow(1650);
    await vi.advanceTimersByTimeAsync(650);
    expect(r.player.state.playing).toBe(true);
    r.player.log = [];
    r.setSession({ status: 'connecting', problem: 'Локальная связь потеряна. Восстанавливаем подключение…' });
    expect(r.player.log).toEqual(['set list ended', 'halt Локальная связь потеряна. Восстанавливаем подключение…']);
    expect(r.player.state.playing).toBe(false);
    r.setSession({ status: 'connected', problem: 'Связь восстановлена. Повторно подготовьте группу перед запуском.' });
    expect(r.player.log.at(-1)).toBe('halt Связь восстановлена. Повторно подготовьте группу перед запуском.');
    r.receive(auto({ executeAt: 5000 }));
    expect(r.player.log.at(-1)).toBe('halt null');
    // Leaving the group says nothing more.
    r.setSession({ status: 'connecting', problem: null });
    expect(r.player.log.at(-1)).toBe('halt Связь с группой потеряна.');
    r.setSession({ status: 'disconnected', problem: null });
    expect(r.player.log.at(-1)).toBe('halt null');
  });

  // The two texts the group writes itself, in the interface's language.
  const missingSong = (r: ReturnType<typeof rig>) => {
    r.player.tracks = [track('a')];
    r.receive(transport(2));
  };
  const missingAudio = (r: ReturnType<typeof rig>) => {
    r.player.missing = true;
    r.receive(auto());
  };
  it.each<[Lang, string, (r: ReturnType<typeof rig>) => void, string]>([
    ['ru', 'a song missing here', missingSong, 'Песни ведущего устройства нет в этом сет-листе.'],
    ['en', 'a song missing here', missingSong, 'The main device song is missing from this setlist.'],
    ['ru', 'a start without a text of its own', missingAudio, 'Не удалось запустить песню с группой. Проверьте аудиовыход.'],
    ['en', 'a start without a text of its own', missingAudio, 'Could not start the song with the group. Check the audio output.'],
  ])('in %s, %s is told in that language', async (lang, _, arrange, text) => {
    const r = rig(false, true, lang);
    arrange(r);
    await vi.advanceTimersByTimeAsync(2000);
    expect(r.player.log).toContain(`message ${text}`);
  });

  it('says the link is back once connected again, though the group shows no channel text', async () => {
    const r = rig(false, true);
    r.receive(auto());
    await vi.advanceTimersByTimeAsync(0);
    r.setNow(1650);
    await vi.advanceTimersByTimeAsync(650);
    r.setSession({ status: 'connecting', problem: 'Связь с группой потеряна. Восстанавливаем подключение…' });
    r.setSession({ status: 'connected', problem: null });
    expect(r.player.halted).toBe('Связь восстановлена. Повторно подготовьте группу перед запуском.');
    expect(r.player.state.playing).toBe(false);
  });

  it('stops the song it followed when the group is left, with nothing to say', async () => {
    const r = rig(false, true);
    r.receive(auto());
    await vi.advanceTimersByTimeAsync(0);
    r.setNow(1650);
    await vi.advanceTimersByTimeAsync(650);
    expect(r.player.state.playing).toBe(true);
    r.player.log = [];
    r.setSession({ status: 'disconnected', problem: null });
    expect(r.player.log).toEqual(['set list ended', 'left']);
    expect(r.player.state.playing).toBe(false);
    expect(r.player.halted).toBeNull();
    // Nothing followed: a leave leaves the player alone.
    r.player.log = [];
    r.setSession({ status: 'connected' });
    r.setSession({ status: 'disconnected', problem: null });
    expect(r.player.log).toEqual([]);
  });

  it('adopts a transport the core already started on this set list, and ignores one of another', async () => {
    const r = rig(false, true);
    await r.engine.startNativeSetlist([{ entryIndex: 1, groupPlanId: 'q' } as SetlistSongInput]);
    r.calls.length = 0;
    r.receive(auto({ nativeApplied: 4 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(r.player.log).toEqual([]);
    r.receive(auto({ nativeApplied: 5 }));
    await vi.advanceTimersByTimeAsync(2000);
    expect(r.player.log).toEqual(['engine set list', 'engine song 1 at 2']);
    expect(r.calls).toEqual([]);
    expect(r.ready).toEqual([[true, { planId: 'q', entryId: 'q:0', queuePrepared: true }]]);
  });

  it('gives up a preparation once the player left its song', async () => {
    const r = rig(false, true);
    r.receive(auto());
    r.player.patch({ index: 1, readyTrackId: 'b' });
    await vi.advanceTimersByTimeAsync(2000);
    expect(r.calls).toEqual(['pause']);
    expect(r.ready).toEqual([]);
  });

  it('withdraws the set list and readiness when the view closes', async () => {
    const r = rig(false, true);
    r.receive(auto());
    await vi.advanceTimersByTimeAsync(0);
    r.detach();
    await vi.advanceTimersByTimeAsync(0);
    expect(r.calls.slice(-2)).toEqual(['cancel start', 'cancel set list']);
    expect(r.ready.at(-1)).toEqual([false, undefined]);
  });

  it('plays the song at the rate of the group', async () => {
    const r = rig();
    const queue = buildGroupQueue([track('a', { playbackRate: 1.1 }), ...songs.slice(1)], 'q');
    r.receive(transport(0, { queue, rate: 1.1 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(r.player.log).toContain('rate 1.1');
  });

  it('the master announces an advancing queue and stays silent while the engine moves through it', async () => {
    const r = rig(true, true);
    r.player.patch({ autoAdvance: true });
    r.setSession({ master: true });
    const announced = r.sent.at(-1)!;
    expect(announced.queue?.autoAdvance).toBe(true);
    r.receive({ ...announced, playing: true, executeAt: 1650 });
    await vi.advanceTimersByTimeAsync(0);
    const before = r.sent.length;
    r.player.patch({ index: 1, readyTrackId: 'b' });
    expect(r.sent).toHaveLength(before);
  });

  it('in the browser refuses an advancing queue with audio, and walks one without audio itself', async () => {
    const withAudio = rig();
    withAudio.player.tracks = songs.map((t) => ({ ...t, hasBacking: true, audioStems: [{ id: 's' } as never] }));
    withAudio.receive(auto());
    await vi.advanceTimersByTimeAsync(0);
    expect(withAudio.player.log).toContain(`message ${BROWSER_NEEDS_APP}`);

    const r = rig();
    r.receive(auto());
    r.setNow(1650);
    await vi.advanceTimersByTimeAsync(650);
    expect(r.player.log).toEqual(['seek 2', 'play']);
    // 6 s after the start "a" has ended: the next entry is followed
    r.setNow(7700);
    r.player.patch({ position: 7.9 });
    expect(r.player.log.at(-1)).toBe('song 1');
  });
});
