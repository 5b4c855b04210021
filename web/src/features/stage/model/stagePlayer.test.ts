import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { AudioStatus } from '../../../lib/core';
import { block, sampleProject, track } from '../../../project/fixtures';
import { trackTiming, type Track } from '../../../project';
import type { StageAudio, StageLoader } from '../api/stageAudio';
import { groupAuthority, type GroupPort } from '../core/authority';
import type { ManualOutcome } from '../../playback';
import { StageBus, type SoundSong } from '../core/events';
import type { Timer } from '../core/timing';
import type { PracticeRange } from './practice';
import { timerClock, type StageBoardPort, type StageClock } from './stageRuntime';
import { StagePlayer } from './stagePlayer';

/** The parts the stage talks to, as test doubles each test may replace; connected to the player below. */
interface Parts {
  cues: {
    onLoad(track: Track): void;
    onPlay(track: Track, by: Timer): void;
    restoreAt(track: Track, at: number, by: Timer): void;
    due(track: Track, from: number, to: number): void;
    /** True when the engine fires the song's cues. */
    scheduleTimeline(track: Track | null, range: PracticeRange | null): void | Promise<boolean | void>;
    releaseHeld(): void;
    manual?(track: Track, action: string, trigger: 'press' | 'release'): Promise<ManualOutcome>;
  };
  presets: {
    scheduleTimeline(track: Track | null, range: PracticeRange | null): void | Promise<boolean>;
    reset(): void;
    blockSounds?(song: SoundSong, current: number, upcoming: number, activate: boolean): void;
  };
  setlist: {
    arm(tracks: readonly Track[], index: number, isCurrent: () => boolean): Promise<boolean>;
    cancel(): Promise<void>;
  };
  clock: StageClock;
  group: GroupPort;
  pedalboard: StageBoardPort & {
    apply(song: SoundSong, presetId: string, bankIndex: number): void;
    control(song: SoundSong, presetId: string, cc: number, on: boolean): void;
  };
}

const idleParts = (): Parts => ({
  cues: { onLoad() {}, onPlay() {}, restoreAt() {}, due() {}, scheduleTimeline() {}, releaseHeld() {} },
  presets: { scheduleTimeline() {}, reset() {} },
  setlist: { arm: () => Promise.resolve(false), cancel: () => Promise.resolve() },
  clock: timerClock(() => Date.now()),
  group: {
    state: () => ({ status: 'disconnected', master: false, problem: null }),
    sendTransport: () => Promise.resolve(false),
    withdraw() {},
    setReady() {},
  },
  pedalboard: { mods: () => [], apply() {}, control() {}, bank: () => ({ loading: false, unavailable: [], error: null }) },
});

/** The player's bus, authority, clock and board, each reaching the parts as they are at the time. */
function connect(links: Parts) {
  const bus = new StageBus();
  bus.on('songLoading', ({ track }) => links.cues.onLoad(track));
  bus.on('played', ({ track, by }) => links.cues.onPlay(track, by));
  bus.on('jumped', ({ track, at, by }) => links.cues.restoreAt(track, at, by));
  bus.on('advanced', ({ track, from, to }) => links.cues.due(track, from, to));
  bus.on('released', () => links.cues.releaseHeld());
  bus.on('soundsReset', () => links.presets.reset());
  bus.on('blockSounds', ({ song, current, upcoming, activate }) =>
    links.presets.blockSounds?.(song, current, upcoming, activate),
  );
  bus.on('boardPreset', ({ song, presetId, bankIndex }) => links.pedalboard.apply(song, presetId, bankIndex));
  bus.on('boardSwitch', ({ song, presetId, cc, on }) => links.pedalboard.control(song, presetId, cc, on));
  bus.answer('timelines', async ({ track, range }) => {
    const [cues, presets] = await Promise.all([
      links.cues.scheduleTimeline(track, range),
      links.presets.scheduleTimeline(track, range),
    ]);
    return { enginePresets: presets === true, engineCues: cues === true };
  });
  bus.answer('handOver', ({ tracks, index, isCurrent }) => links.setlist.arm(tracks, index, isCurrent));
  bus.answer('takeBack', () => links.setlist.cancel());
  bus.answer('manualCue', ({ track, action, trigger }) => links.cues.manual?.(track, action, trigger) ?? 'no-action');
  const group: GroupPort = {
    state: () => links.group.state(),
    sendTransport: (track, at, playing) => links.group.sendTransport(track, at, playing),
    withdraw: () => links.group.withdraw(),
    setReady: (ready) => links.group.setReady(ready),
  };
  return {
    bus,
    clock: { now: () => links.clock.now(), scheduleStart: (...args) => links.clock.scheduleStart(...args) } satisfies StageClock,
    authority: groupAuthority(group, () => texts.groupReconnecting),
    board: {
      mods: (id) => links.pedalboard.mods(id),
      bank: (song, index) => links.pedalboard.bank(song, index),
    } satisfies StageBoardPort,
  };
}

const texts = {
  trackPause: 'пауза между треками',
  endReached: 'программа отыграна',
  audioFolder: 'Медиатека',
  pedalboardPreparing: 'Подготовка пресета',
  midiSongActionUnavailable: 'нет действия',
  midiSongDeviceUnavailable: 'устройство выключено',
  groupReconnecting: 'Восстанавливается связь группы.',
};

function status(extra: Partial<AudioStatus> = {}): AudioStatus {
  return {
    position: 0,
    duration: 8,
    playing: false,
    sample_rate: 48000,
    playback_rate: 1,
    error: null,
    warning: null,
    end_remaining_ms: null,
    track_id: null,
    setlist_active: false,
    pedalboard_preparing: false,
    setlist_index: null,
    setlist_prepared_index: null,
    setlist_plan_id: null,
    setlist_generation: 0,
    transition_wait_ms: null,
    setlist_error: null,
    ...extra,
  };
}

/** A recording engine: every call as "name(args)". */
function harness(
  tracks: Track[],
  { desktop = true, loads = true, startIndex = 0, project = sampleProject(), lengths = {} as Record<string, number> } = {},
) {
  const patches: unknown[] = [];
  const durations: [string, number][] = [];
  const plans: [string, number][] = [];
  const calls: string[] = [];
  let engine = status();
  let now = 1_000_000;
  const rec =
    (name: string) =>
    (...args: unknown[]) => {
      calls.push(`${name}(${args.map((a) => JSON.stringify(a)).join(',')})`);
      return Promise.resolve();
    };
  const audio: StageAudio = {
    hasNativeCore: desktop,
    playAudio: rec('play'),
    pauseAudio: rec('pause'),
    seekAudio: rec('seek'),
    setAudioOffset: rec('offset'),
    setPlaybackRate: rec('rate'),
    setAudioVolumes: rec('volumes'),
    setBackingVolume: rec('backing'),
    setMetronome: rec('metro_set'),
    setMetronomeEnabled: rec('metro_enabled'),
    readAudioStatus: () => Promise.resolve(engine),
    cancelScheduledStart: rec('cancel_start'),
  };
  const loader: StageLoader = {
    // A song is as long as its audio, or its bars without audio.
    load: (t) => {
      calls.push(`load(${t.id})`);
      return Promise.resolve(loads ? (lengths[t.id] ?? trackTiming(t).total) : null);
    },
    measure: (t) => {
      calls.push(`measure(${t.id})`);
      return Promise.resolve(lengths[t.id] ?? null);
    },
    prefetch: (t) => {
      calls.push(`prefetch(${t.id})`);
      return Promise.resolve();
    },
    applyPlan: (t, range) => {
      calls.push(`plan(${t.id},${JSON.stringify(range)})`);
      plans.push([t.id, trackTiming(t).total]);
      return Promise.resolve();
    },
  };
  const scheduled: { at: number; seconds: number }[] = [];
  const idle = idleParts();
  const links: Parts = {
    ...idle,
    setlist: { ...idle.setlist, cancel: rec('cancel_setlist') },
    clock: {
      now: () => now,
      scheduleStart: (at, seconds) => {
        scheduled.push({ at, seconds });
        return Promise.resolve(true);
      },
    },
  };
  const onPatchTrack = (id: string, patch: unknown) => patches.push([id, patch]);
  const onAudioDuration = (id: string, seconds: number) => durations.push([id, seconds]);
  const player = new StagePlayer({
    audio,
    loader,
    ...connect(links),
    texts,
    tracks,
    startIndex,
    metronomeOn: true,
    project,
    onPatchTrack,
    onAudioDuration,
  });
  return {
    player,
    audio,
    links,
    calls,
    patches,
    durations,
    plans,
    scheduled,
    setStatus: (extra: Partial<AudioStatus>) => (engine = status(extra)),
    advance: (ms: number) => (now += ms),
    settle: () => vi.advanceTimersByTimeAsync(0),
  };
}

const stem = (id: string) => ({ id, name: id, fileName: `${id}.wav`, enabled: true, volume: 1 });

// 8 s songs at 120 bpm in 4/4 (two blocks of two bars).
const song = (id: string, extra: Partial<Track> = {}) =>
  track(id, { title: `Song ${id}`, blocks: [block(`${id}1`, { bars: 2 }), block(`${id}2`, { bars: 2 })], ...extra });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('song change', () => {
  test('loads, applies offset, plan, start position and the click grid in order, then plays if playing', async () => {
    const h = harness([song('a'), song('b', { offsetMs: 40, blocks: [block('b1', { bpm: 60, sig: [6, 8] })] })]);
    h.player.start();
    await h.settle();
    h.player.playPause();
    h.calls.length = 0;
    h.player.nextTrack();
    // Loading from the first moment, not only once the engine has paused.
    expect(h.player.state).toMatchObject({ mode: 'loading', loading: true });
    await h.settle();
    expect(h.calls).toEqual([
      'pause()',
      'cancel_setlist()',
      'load(b)',
      'offset(40)',
      'plan(b,null)',
      'seek(0)',
      // the click counts eighths: 60 quarter bpm in 6/8 is 120 eighths
      'metro_set(120,6,0)',
      'metro_enabled(true)',
      'play()',
    ]);
    expect(h.player.state).toMatchObject({ index: 1, mode: 'audio', readyTrackId: 'b', playing: true, loading: false });
  });

  test('a song that cannot be loaded plays virtually: the position runs by ticks × rate', async () => {
    const h = harness([song('a', { playbackRate: 0.5 })], { loads: false });
    h.player.start();
    await h.settle();
    expect(h.player.state.mode).toBe('virtual');
    h.player.playPause();
    for (let i = 0; i < 20; i += 1) h.player.tick(0.05);
    expect(h.player.state.position).toBeCloseTo(0.5);
  });

  test('a newer song change makes the older one stop silently', async () => {
    const h = harness([song('a'), song('b'), song('c')]);
    h.player.start();
    await h.settle();
    h.calls.length = 0;
    h.player.nextTrack();
    h.player.nextTrack();
    await h.settle();
    expect(h.calls.filter((c) => c.startsWith('load'))).toEqual(['load(c)']);
    expect(h.calls.filter((c) => c.startsWith('plan'))).toEqual(['plan(c,null)']);
    expect(h.player.state.readyTrackId).toBe('c');
  });

  test('a set list that cannot be stopped is not loaded over: the song runs virtually with the failure', async () => {
    const h = harness([song('a')]);
    h.links.setlist.cancel = () => Promise.reject('set list busy');
    h.player.start();
    await h.settle();
    expect(h.calls).not.toContain('load(a)');
    expect(h.player.state).toMatchObject({ mode: 'virtual', loading: false, message: 'set list busy' });
  });

  test('steps outside the list are ignored; stop returns to the first block start', async () => {
    const h = harness([song('a', { audioDurSec: 20, blocks: [block('a1', { startSec: 2 }), block('a2', { startSec: 9 })] })], {
      desktop: false,
    });
    h.player.start();
    h.player.previousTrack();
    h.player.nextTrack();
    expect(h.player.state.index).toBe(0);
    h.player.seek(12);
    h.player.stop();
    expect(h.player.state.position).toBe(2);
    h.player.toStart(false);
    expect(h.player.state.position).toBe(0);
  });
});

describe('songs never measured here', () => {
  // Grids of 8 s over audio of 300 and 200 s; the last song has no audio.
  const unmeasured = () => [
    song('a', { hasBacking: true, audioStems: [stem('a-drums')] }),
    song('b', { hasBacking: true, audioStems: [stem('b-drums')] }),
    song('c'),
  ];
  const lengths = { a: 300, b: 200 };

  test('the later songs are measured before the song is loaded, and every length goes onto its song', async () => {
    const h = harness(unmeasured(), { lengths });
    const handed: Track[][] = [];
    h.links.setlist = { ...h.links.setlist, arm: (list) => (handed.push([...list]), Promise.resolve(true)) };
    h.player.start();
    await h.settle();
    expect(h.calls.filter((c) => /^(measure|load|plan)/.test(c))).toEqual(['measure(b)', 'load(a)', 'plan(a,null)']);
    expect(h.plans).toEqual([['a', 300]]);
    expect(h.durations).toEqual([
      ['b', 200],
      ['a', 300],
    ]);
    // The engine's set list gets every song at its audio's length.
    expect(handed.at(-1)?.map((t) => trackTiming(t).total)).toEqual([300, 200, 8]);
  });

  test('on stage the song plays past its bars to its audio end, then the next one comes', async () => {
    const h = harness(unmeasured(), { lengths });
    h.player.start();
    await h.settle();
    h.player.playPause();
    h.setStatus({ position: 64, playing: true, end_remaining_ms: 236_000 });
    h.player.tick(0.05);
    await h.settle();
    expect(h.player.state).toMatchObject({ index: 0, playing: true });
    h.setStatus({ position: 300, playing: false, end_remaining_ms: 0 });
    h.player.tick(0.05);
    await h.settle();
    expect(h.player.state).toMatchObject({ index: 1, playing: true });
    expect(h.plans.at(-1)).toEqual(['b', 200]);
  });

  test('a song whose files do not load is tried once per opening; a measured one not again', async () => {
    const h = harness([...unmeasured(), song('d', { hasBacking: true, audioStems: [stem('lost')] })], { lengths });
    h.player.start();
    await h.settle();
    h.player.nextTrack();
    await h.settle();
    expect(h.calls.filter((c) => c.startsWith('measure'))).toEqual(['measure(b)', 'measure(d)']);
  });
});

describe('speed', () => {
  test('a rate is rounded and kept to 50..125 %, stored on the song, and the click follows', async () => {
    const h = harness([song('a', { blocks: [block('a1', { bpm: 100, sig: [6, 8] })] })]);
    h.player.start();
    await h.settle();
    h.calls.length = 0;
    h.player.setRate(1.3);
    expect(h.player.state.rateBusy).toBe(true);
    await h.settle();
    h.player.setRate(0.777);
    await h.settle();
    expect(h.patches).toEqual([
      ['a', { playbackRate: 1.25 }],
      ['a', { playbackRate: 0.78 }],
    ]);
    expect(h.calls).toEqual([
      'rate(1.25)',
      'metro_set(200,6,0)',
      'metro_enabled(true)',
      'rate(0.78)',
      'metro_set(200,6,0)',
      'metro_enabled(true)',
    ]);
    expect(h.player.state.rateBusy).toBe(false);
  });
});

describe('the end of a song', () => {
  async function playToEnd(h: ReturnType<typeof harness>) {
    h.player.start();
    await h.settle();
    h.player.playPause();
    h.player.seek(7.99);
    h.player.tick(0.05);
    await h.settle();
  }

  test('with a break: the full duration shows, the break counts down, then the next song runs', async () => {
    const h = harness([song('a', { breakAfterSec: 10 }), song('b')], { desktop: false });
    await playToEnd(h);
    expect(h.player.state).toMatchObject({ index: 1, position: 0, playing: true });
    expect(h.player.state.pause).toMatchObject({ nextTrackId: 'b', countdown: 10 });
    h.advance(4000);
    h.player.breakTick();
    expect(h.player.state.pause?.countdown).toBeCloseTo(6);
    h.player.tick(0.05);
    expect(h.player.state.position).toBe(0); // nothing runs during a break
    h.advance(6000);
    h.player.breakTick();
    expect(h.player.state.pause).toBeNull();
    h.player.tick(0.05);
    expect(h.player.state.position).toBeCloseTo(0.05);
  });

  test('on the engine: the next song starts at the break end without a play command', async () => {
    const h = harness([song('a', { breakAfterSec: 10 }), song('b')]);
    h.player.start();
    await h.settle();
    h.player.playPause();
    h.setStatus({ position: 8, playing: false, end_remaining_ms: 0 });
    h.calls.length = 0;
    h.player.tick(0.05);
    await h.settle();
    expect(h.scheduled).toEqual([{ at: 1_000_000 + 10_000, seconds: 0 }]);
    expect(h.calls).not.toContain('play()');
    expect(h.player.state.pause).toMatchObject({ nextTrackId: 'b' });
  });

  test('with only a local timer to start it, the next song plays when the counted-down break ends', async () => {
    const h = harness([song('a', { breakAfterSec: 2 }), song('b')]);
    h.links.clock = timerClock(() => Date.now());
    const countdown = setInterval(() => h.player.breakTick(), 100);
    h.player.start();
    await h.settle();
    h.player.playPause();
    h.setStatus({ position: 8, playing: false, end_remaining_ms: 0 });
    h.player.tick(0.05);
    await h.settle();
    expect(h.player.state.pause).toMatchObject({ nextTrackId: 'b' });
    h.calls.length = 0;
    await vi.advanceTimersByTimeAsync(1500);
    expect(h.player.state.pause?.countdown).toBeCloseTo(0.5);
    expect(h.calls).not.toContain('play()');
    await vi.advanceTimersByTimeAsync(600);
    clearInterval(countdown);
    expect(h.player.state.pause).toBeNull();
    expect(h.calls.filter((c) => c === 'play()')).toEqual(['play()']);
  });

  test.each([
    [
      'auto-advance off: the next song waits, paused',
      [song('a'), song('b')],
      false,
      { index: 1, playing: false, message: texts.trackPause },
    ],
    ['the last song ends the programme', [song('a')], true, { index: 0, playing: false, position: 8, message: texts.endReached }],
    ['a looping song starts again', [song('a', { loop: true }), song('b')], true, { index: 0, playing: true, position: 0 }],
  ])('%s', async (_name, tracks, autoAdvance, expected) => {
    const h = harness(tracks, { desktop: false });
    if (!autoAdvance) h.player.toggleAutoAdvance();
    await playToEnd(h);
    expect(h.player.state).toMatchObject(expected);
  });

  test('a practice range wraps the virtual position and holds the set', async () => {
    const h = harness([song('a'), song('b')], { desktop: false });
    h.player.start();
    h.player.setRange({ start: 2, end: 3 });
    expect(h.player.state).toMatchObject({ position: 2, autoAdvance: false });
    h.player.playPause();
    for (let i = 0; i < 25; i += 1) h.player.tick(0.05);
    expect(h.player.state.position).toBeCloseTo(2.25);
    h.player.seek(6); // outside the range ends the repeat
    h.player.toggleAutoAdvance();
    expect(h.player.state.autoAdvance).toBe(true);
  });
});

describe('count-in', () => {
  const counted = (extra: Partial<Track> = {}) =>
    song('a', { precount: true, precountClicks: 3, blocks: [block('a1', { bpm: 90, sig: [3, 4] })], ...extra });

  test.each([
    [1, 2030],
    [0.5, 4030],
  ])('at rate %s it mutes the backing for %s ms, clicking quarters', async (rate, ms) => {
    const h = harness([counted({ playbackRate: rate })]);
    h.player.start();
    await h.settle();
    h.calls.length = 0;
    h.player.playPause();
    expect(h.calls).toEqual(['volumes(0)', 'seek(0)', 'metro_set(90,3,0)', 'metro_enabled(true)', 'play()']);
    expect(h.player.state).toMatchObject({ countingIn: true, playing: true });
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(h.player.state.countingIn).toBe(true);
    h.calls.length = 0;
    await vi.advanceTimersByTimeAsync(1);
    expect(h.player.state.countingIn).toBe(false);
    expect(h.calls).toEqual(['seek(0)', 'volumes(1)', 'metro_set(90,3,0)', 'metro_enabled(true)']);
  });

  test.each([
    ['pause', (h: ReturnType<typeof harness>) => h.player.playPause()],
    ['song change', (h: ReturnType<typeof harness>) => h.player.nextTrack()],
    ['engine reset', (h: ReturnType<typeof harness>) => h.player.setEngineProblem(true)],
    ['engine error in a poll', (h: ReturnType<typeof harness>) => (h.setStatus({ error: 'device lost' }), h.player.tick(0.05))],
    ['closing the view', (h: ReturnType<typeof harness>) => h.player.close()],
  ])('cut by %s: the timer goes and the backing is back at full volume', async (_name, cut) => {
    const h = harness([counted(), song('b')]);
    h.player.start();
    await h.settle();
    h.player.playPause();
    h.calls.length = 0;
    cut(h);
    await h.settle();
    expect(h.player.state.countingIn).toBe(false);
    expect(h.calls).toContain('volumes(1)');
    expect(h.calls.indexOf('volumes(1)')).toBe(h.calls.lastIndexOf('volumes(1)'));
    h.calls.length = 0;
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.calls.filter((c) => c.startsWith('volumes'))).toEqual([]);
  });

  test('no count-in away from the first block start', async () => {
    const h = harness([counted({ blocks: [block('a1', { bpm: 90, sig: [3, 4] }), block('a2')] })]);
    h.player.start();
    await h.settle();
    h.player.seek(3);
    h.player.playPause();
    expect(h.player.state.countingIn).toBe(false);
  });
});

describe('following the engine', () => {
  test('readouts take the engine position; a poll answered after a seek is dropped', async () => {
    const h = harness([song('a')]);
    h.player.start();
    await h.settle();
    h.setStatus({ position: 3.5, playing: true, end_remaining_ms: 4500 });
    h.player.tick(0.05);
    await h.settle();
    expect(h.player.state.position).toBe(3.5);

    let answer!: (s: AudioStatus) => void;
    const slow = new Promise<AudioStatus>((resolve) => (answer = resolve));
    h.audio.readAudioStatus = () => slow;
    h.player.tick(0.05);
    h.player.seek(1);
    answer(status({ position: 6 }));
    await h.settle();
    expect(h.player.state.position).toBe(1);
  });

  test('an engine warning shows and is cleared only while it is the message', async () => {
    const h = harness([song('a')]);
    h.player.start();
    await h.settle();
    h.setStatus({ warning: 'buffer underrun' });
    h.player.tick(0.05);
    await h.settle();
    expect(h.player.state.message).toBe('buffer underrun');
    h.setStatus({});
    h.player.tick(0.05);
    await h.settle();
    expect(h.player.state.message).toBeNull();
  });

  test('an engine error stops playback and shows the error', async () => {
    const h = harness([song('a')]);
    h.player.start();
    await h.settle();
    h.player.playPause();
    h.setStatus({ error: 'device lost' });
    h.player.tick(0.05);
    await h.settle();
    expect(h.player.state).toMatchObject({ playing: false, message: 'device lost', resetting: true });
    expect(h.calls).toContain('cancel_start()');
  });

  test('after an engine problem clears, the current song is loaded again', async () => {
    const h = harness([song('a')]);
    h.player.start();
    await h.settle();
    h.player.setEngineProblem(true);
    h.player.playPause();
    expect(h.player.state.playing).toBe(false);
    h.calls.length = 0;
    h.player.setEngineProblem(false);
    await h.settle();
    expect(h.calls).toContain('load(a)');
    expect(h.player.state).toMatchObject({ resetting: false, mode: 'audio', readyTrackId: 'a' });
  });

  test('outputs applied anew reset the player, which loads its song again', async () => {
    const h = harness([song('a')]);
    h.player.setEngineProblem(false, 1);
    h.player.start();
    await h.settle();
    h.player.playPause();
    h.calls.length = 0;
    h.player.setEngineProblem(false, 1);
    expect(h.calls).toEqual([]);
    h.player.setEngineProblem(false, 2);
    await h.settle();
    expect(h.calls.slice(0, 3)).toEqual(['pause()', 'metro_enabled(false)', 'cancel_start()']);
    expect(h.calls).toContain('load(a)');
    expect(h.player.state).toMatchObject({ playing: false, resetting: false, readyTrackId: 'a' });
  });

  test('the initial pedalboard preset being prepared shows until the flag drops or the engine plays', async () => {
    const h = harness([song('a')]);
    h.player.start();
    await h.settle();
    const poll = async (extra: Partial<AudioStatus>) => {
      h.setStatus(extra);
      h.player.tick(0.05);
      await h.settle();
      return h.player.state.message;
    };
    expect(await poll({ pedalboard_preparing: true })).toBe(texts.pedalboardPreparing);
    expect(await poll({ pedalboard_preparing: true, playing: true })).toBeNull();
    expect(await poll({ pedalboard_preparing: true })).toBe(texts.pedalboardPreparing);
    expect(await poll({})).toBeNull();
  });

  test('missing audio refuses to play and names the files', async () => {
    const h = harness(
      [
        song('a', {
          hasBacking: true,
          audioStems: [{ id: 's', name: 'Drums', fileName: 'drums.wav', enabled: true, volume: 1 } as never],
        }),
      ],
      { desktop: false },
    );
    h.player.start();
    h.player.setAudioProblem('a');
    h.player.playPause();
    expect(h.player.state).toMatchObject({ playing: false, message: 'Медиатека: drums.wav' });
  });
});

describe('who fires the cues', () => {
  // Per row: the songs whose cue timeline the engine takes, and whether its set list takes the set.
  test.each<[string, { desktop: boolean; takes: string[]; setlist: boolean }, string[]]>([
    [
      'in the browser, the page',
      { desktop: false, takes: [], setlist: false },
      ['played a page', 'jumped a page', 'advanced a', 'played b page'],
    ],
    [
      'the engine took the song timeline, not the next one',
      { desktop: true, takes: ['a'], setlist: false },
      ['played a engine', 'jumped a engine', 'played b page'],
    ],
    [
      'the engine refused the timeline',
      { desktop: true, takes: [], setlist: false },
      ['played a page', 'jumped a page', 'played b page'],
    ],
    [
      "the engine's set list plays each song",
      { desktop: true, takes: [], setlist: true },
      ['played a engine', 'jumped a engine', 'played b engine'],
    ],
  ])('%s', async (_name, { desktop, takes, setlist }, heard) => {
    const h = harness([song('a'), song('b')], { desktop });
    const events: string[] = [];
    h.links.setlist = { ...h.links.setlist, arm: () => Promise.resolve(setlist) };
    h.links.cues = {
      ...idleParts().cues,
      onPlay: (t, by) => void events.push(`played ${t.id} ${by}`),
      restoreAt: (t, _at, by) => void events.push(`jumped ${t.id} ${by}`),
      due: (t) => void (events.at(-1) !== `advanced ${t.id}` && events.push(`advanced ${t.id}`)),
      scheduleTimeline: (t) => Promise.resolve(t !== null && takes.includes(t.id)),
    };
    h.player.start();
    await h.settle();
    h.player.playPause();
    h.player.seek(1);
    h.player.tick(0.05);
    await h.settle();
    h.player.nextTrack();
    await h.settle();
    if (desktop) {
      h.player.playPause();
      h.player.playPause();
    }
    expect(events).toEqual(heard);
  });
});

describe('controller song actions', () => {
  const script = song('a', { presetControlMode: 'midi-script' });
  test.each([
    ['a song outside midi-script mode, press', song('a'), 'sent', 'press', texts.midiSongActionUnavailable, false],
    ['a song outside midi-script mode, release', song('a'), 'sent', 'release', null, false],
    ['no cue answers the press', script, 'no-action', 'press', texts.midiSongActionUnavailable, true],
    ['no cue answers the release', script, 'no-action', 'release', null, true],
    ['the cue device is off', script, 'no-device', 'press', texts.midiSongDeviceUnavailable, true],
    ['a cue was sent', script, 'sent', 'press', null, true],
    ['the send failed', script, 'MIDI port gone', 'press', 'MIDI: MIDI port gone', true],
  ] as const)('%s', async (_name, tr, outcome, trigger, message, asked) => {
    const h = harness([tr], { desktop: false });
    const seen: string[] = [];
    h.links.cues = {
      ...idleParts().cues,
      manual: (_t, action, how) => {
        seen.push(`${action}/${how}`);
        return outcome === 'MIDI port gone' ? Promise.reject(outcome) : Promise.resolve(outcome);
      },
    };
    h.player.start();
    await h.player.songAction('song-pedal:p1', trigger);
    expect(h.player.state.message).toBe(message);
    expect(seen).toEqual(asked ? [`song-pedal:p1/${trigger}`] : []);
  });
});

describe("the engine's set list", () => {
  function armed(tracks: Track[], arm: Parts['setlist']['arm'] = () => Promise.resolve(true)) {
    const h = harness(tracks);
    const arms: string[] = [];
    h.links.setlist = {
      arm: (list, index, isCurrent) => {
        arms.push(`${list.map((t) => t.id).join('')}@${index}`);
        return arm(list, index, isCurrent);
      },
      cancel: () => {
        h.calls.push('cancel_setlist()');
        return Promise.resolve();
      },
    };
    return { ...h, arms };
  }
  const poll = async (h: ReturnType<typeof harness>, extra: Partial<AudioStatus>) => {
    h.setStatus(extra);
    h.player.tick(0.05);
    await h.settle();
  };
  const running = (index: number, trackId: string, extra: Partial<AudioStatus> = {}) => ({
    setlist_active: true,
    setlist_index: index,
    track_id: trackId,
    ...extra,
  });

  test('a loaded song is handed over with the rest of the set before it starts; the engine then ends songs', async () => {
    const h = armed([song('a', { breakAfterSec: 10 }), song('b'), song('c')]);
    h.player.start();
    await h.settle();
    expect(h.arms).toEqual(['abc@0']);
    expect(h.player.setlistArmed).toBe(true);
    h.player.playPause();
    h.calls.length = 0;
    await poll(h, running(0, 'a', { position: 8, end_remaining_ms: -5 }));
    // no break, no next song and no prefetch of the view's own
    expect(h.player.state).toMatchObject({ index: 0, pause: null, playing: true });
    expect(h.calls).toEqual([]);
  });

  test('the engine moving two songs on: the view follows without loading, planning or starting anything', async () => {
    const h = armed([song('a'), song('b'), song('c')]);
    h.player.start();
    await h.settle();
    h.player.nextTrack();
    await h.settle();
    expect(h.arms).toEqual(['abc@0', 'abc@1']);
    h.calls.length = 0;
    await poll(h, running(2, 'c', { position: 1.5, playing: true, end_remaining_ms: 6500 }));
    expect(h.player.state).toMatchObject({ index: 2, position: 1.5, playing: true, readyTrackId: 'c', mode: 'audio' });
    expect(h.calls).toEqual([]);
    expect(h.arms).toHaveLength(2);
  });

  test("the engine's break between songs counts down from its wait and ends with it", async () => {
    const h = armed([song('a'), song('b')]);
    h.player.start();
    await h.settle();
    h.player.playPause();
    await poll(h, running(1, 'b', { transition_wait_ms: 12_000 }));
    expect(h.player.state).toMatchObject({ index: 1, pause: { nextTrackId: 'b', countdown: 12 } });
    await poll(h, running(1, 'b', { transition_wait_ms: 4_500 }));
    expect(h.player.state.pause?.countdown).toBe(4.5);
    h.advance(10_000);
    h.player.breakTick(); // the engine counts, not the view
    expect(h.player.state.pause).not.toBeNull();
    await poll(h, running(1, 'b', { transition_wait_ms: 0, playing: true, position: 0.1 }));
    expect(h.player.state).toMatchObject({ pause: null, playing: true });
  });

  test('outputs set up anew cancel the set on the engine; once the song is back it is handed over again', async () => {
    const h = armed([song('a'), song('b'), song('c')]);
    h.player.setEngineProblem(false, 1);
    h.player.start();
    await h.settle();
    h.player.playPause();
    await poll(h, running(1, 'b', { position: 3, playing: true }));
    expect(h.player.state.index).toBe(1);
    h.player.setEngineProblem(true, 1);
    expect(h.player.setlistArmed).toBe(false);
    h.player.setEngineProblem(false, 2);
    await h.settle();
    expect(h.arms).toEqual(['abc@0', 'abc@1']);
    expect(h.player.setlistArmed).toBe(true);
    expect(h.player.state).toMatchObject({ index: 1, readyTrackId: 'b', resetting: false });
  });

  // A seek or play taken while the engine is not there would be undone by the reload once it is back.
  test.each([
    [
      'opened while the engine sets up its outputs',
      (h: ReturnType<typeof armed>) => {
        h.player.start();
        h.player.setEngineProblem(true, 0);
      },
    ],
    [
      'the engine gone under a loaded song',
      async (h: ReturnType<typeof armed>) => {
        h.player.setEngineProblem(false, 0);
        h.player.start();
        await h.settle();
        h.player.setEngineProblem(true, 0);
      },
    ],
  ])('%s: the song reads as loading until it is back and handed over; a seek and play then hold', async (_name, setUp) => {
    const h = armed([song('a'), song('b')]);
    await setUp(h);
    await h.settle();
    expect(h.player.state).toMatchObject({ loading: true, resetting: true, playing: false });
    h.arms.length = 0;
    h.player.setEngineProblem(false, 1);
    await h.settle();
    expect(h.arms).toEqual(['ab@0']);
    expect(h.player.state).toMatchObject({ loading: false, resetting: false, mode: 'audio', position: 0 });
    h.calls.length = 0;
    h.player.seek(5);
    h.player.playPause();
    await h.settle();
    expect(h.calls).toEqual(['seek(5)', 'play()']);
    expect(h.player.state).toMatchObject({ position: 5, playing: true });
  });

  test('auto-advance off during its break: the break ends, paused, and the set list is cancelled', async () => {
    const h = armed([song('a'), song('b')]);
    h.player.start();
    await h.settle();
    h.player.playPause();
    await poll(h, running(1, 'b', { transition_wait_ms: 5_000 }));
    h.calls.length = 0;
    h.player.toggleAutoAdvance();
    await h.settle();
    expect(h.player.state).toMatchObject({ pause: null, playing: false, message: texts.trackPause, autoAdvance: false });
    expect(h.calls).toEqual(['cancel_setlist()', 'pause()']);
    expect(h.player.setlistArmed).toBe(false);
  });

  test.each([
    ['a practice range', (h: ReturnType<typeof harness>) => h.player.setRange({ start: 1, end: 3 })],
    ['an engine problem', (h: ReturnType<typeof harness>) => h.player.setEngineProblem(true)],
    ['a song step by the performer', (h: ReturnType<typeof harness>) => h.player.nextTrack()],
  ])('%s ends the set list', async (_name, cause) => {
    const h = armed([song('a'), song('b')]);
    h.player.start();
    await h.settle();
    h.calls.length = 0;
    cause(h);
    expect(h.player.setlistArmed).toBe(false);
    expect(h.calls[0]).toBe('cancel_setlist()');
  });

  test.each([
    [
      'a set-list error while stopped',
      running(0, 'a', { setlist_error: 'Следующая песня не подготовлена.' }),
      'Следующая песня не подготовлена.',
    ],
    ['the end of the last song sent', running(1, 'b', { end_remaining_ms: -20 }), null],
  ])('%s turns playing off', async (_name, extra, message) => {
    const h = armed([song('a'), song('b')]);
    h.player.start();
    await h.settle();
    h.player.playPause();
    await poll(h, { ...extra, playing: true, end_remaining_ms: null, setlist_error: null });
    expect(h.player.state.playing).toBe(true);
    await poll(h, extra);
    expect(h.player.state).toMatchObject({ playing: false, message });
  });

  test("the engine fires an armed song's timelines; once disarmed the view hands over its own", async () => {
    const h = armed([song('a'), song('b')]);
    const timelines: string[] = [];
    h.links.cues = {
      ...idleParts().cues,
      scheduleTimeline: (t, range) => void timelines.push(`cues ${t?.id} ${JSON.stringify(range)}`),
    };
    h.links.presets = { ...idleParts().presets, scheduleTimeline: (t) => void timelines.push(`presets ${t?.id}`) };
    h.player.start();
    await h.settle();
    expect(timelines).toEqual([]);
    h.player.toggleAutoAdvance();
    h.player.setRange({ start: 1, end: 2 });
    expect(timelines).toEqual(['cues a null', 'presets a', 'cues a {"start":1,"end":2}', 'presets a']);
  });

  test('a refused hand-over switches auto-advance off and says why; the view plays the set itself', async () => {
    const h = armed([song('a'), song('b')], () => Promise.reject('invalid native set-list song'));
    h.player.start();
    await h.settle();
    expect(h.player.state).toMatchObject({ autoAdvance: false, message: 'invalid native set-list song', readyTrackId: 'a' });
    expect(h.player.setlistArmed).toBe(false);
  });

  test('a hand-over refused because the engine moved on follows the engine and hands over from there', async () => {
    let first = true;
    const h = armed([song('a'), song('b'), song('c')], () => {
      if (!first) return Promise.resolve(true);
      first = false;
      return Promise.reject('native set-list current song changed');
    });
    h.setStatus(running(1, 'b', { position: 2, playing: true }));
    h.player.start();
    await h.settle();
    expect(h.arms).toEqual(['abc@0', 'abc@1']);
    expect(h.player.state).toMatchObject({ index: 1, position: 2, autoAdvance: true, message: null });
    expect(h.player.setlistArmed).toBe(true);
  });
});

describe('in a group', () => {
  function grouped(status: 'connected' | 'connecting', master: boolean, sent = true) {
    const h = harness([song('a'), song('b')], { desktop: false });
    const announced: string[] = [];
    h.links.group = {
      state: () => ({ status, master, problem: null }),
      sendTransport: (t, at, playing) => {
        announced.push(`${t.id}@${at}:${playing ? 'play' : 'stop'}`);
        return Promise.resolve(sent);
      },
      withdraw: () => announced.push('withdraw'),
      setReady: () => {},
    };
    h.player.start();
    return { ...h, announced };
  }

  test('a member neither starts, steps songs nor changes the advance; the master decides', () => {
    const h = grouped('connected', false);
    h.player.playPause();
    h.player.nextTrack();
    h.player.toggleAutoAdvance();
    expect(h.player.state).toMatchObject({ playing: false, index: 0, autoAdvance: true });
    expect(h.announced).toEqual([]);
  });

  test('the master announces play, seeks, block steps and stop instead of running them', async () => {
    const h = grouped('connected', true);
    h.player.playPause();
    h.player.seek(3);
    h.player.nextBlock();
    h.player.stop();
    await h.settle();
    expect(h.announced).toEqual(['a@0:play', 'a@3:stop', 'a@4:stop', 'a@0:stop']);
    expect(h.player.state).toMatchObject({ playing: false, position: 0 });
    h.player.nextTrack();
    expect(h.announced.at(-1)).toBe('withdraw');
    expect(h.player.state.index).toBe(1);
  });

  test("the master's play that cannot be sent plays here", async () => {
    const h = grouped('connected', true, false);
    h.player.playPause();
    await h.settle();
    expect(h.player.state.playing).toBe(true);
  });

  test("follows the group's set list on the engine by the group's entry map", async () => {
    const h = harness([song('a'), song('b'), song('b')]);
    h.player.start();
    await h.settle();
    const failed = vi.fn();
    // Entry 1 of the group's queue is the second "b" here.
    h.player.followGroupSetlist({
      songOf: (s) => (s.setlist_plan_id === 'q' && s.setlist_index !== null ? [0, 2][s.setlist_index] : -1),
      atEnd: (s) => s.setlist_index === 1,
      failed,
    });
    expect(h.player.setlistArmed).toBe(true);
    const poll = async (extra: Partial<AudioStatus>) => {
      h.setStatus({ setlist_active: true, track_id: 'b', setlist_index: 1, ...extra });
      h.player.tick(0.05);
      await h.settle();
    };
    await poll({ position: 5, setlist_plan_id: 'r' });
    expect(h.player.state).toMatchObject({ index: 0, position: 0 });
    h.calls.length = 0;
    await poll({ position: 1, playing: true, setlist_plan_id: 'q' });
    expect(h.player.state).toMatchObject({ index: 2, position: 1, playing: true, readyTrackId: 'b' });
    expect(h.calls.filter((c) => c.startsWith('load'))).toEqual([]);
    await poll({ position: 8, setlist_plan_id: 'q', end_remaining_ms: 0 });
    expect(h.player.state.playing).toBe(false);
    await poll({ setlist_plan_id: 'q', setlist_error: 'stems missing' });
    await poll({ setlist_plan_id: 'q', setlist_error: 'stems missing' });
    expect(failed).toHaveBeenCalledTimes(1);
    expect(h.player.state.message).toBe('stems missing');
    h.player.followGroupSetlist(null);
    await h.settle();
    expect(h.player.setlistArmed).toBe(false);
    expect(h.calls.at(-1)).toBe('cancel_setlist()');
  });

  test('while the group reconnects, play says so and does nothing else', () => {
    const h = grouped('connecting', false);
    h.player.playPause();
    expect(h.player.state).toMatchObject({ playing: false, message: texts.groupReconnecting });
  });
});

describe('the manual pedalboard', () => {
  const project = {
    ...sampleProject(),
    presets: [
      { id: 'p1', name: 'Clean', program: 1, group: 'g1' },
      { id: 'p2', name: 'Drive', program: 2, group: 'g1' },
      { id: 'p3', name: 'Lead', program: 3, group: 'g1' },
    ],
    pedalboardBanks: [
      { id: 'k1', name: 'One', presetIds: ['p1', 'p2', null, null] },
      { id: 'k2', name: 'Two', presetIds: [null, 'p3', 'gone', null] },
    ],
    pad: ['p2', 'p3'],
  };
  const board = (extra: Partial<Track> = {}) =>
    song('a', {
      presetControlMode: 'pedalboard',
      pedalboardStartBankId: 'k2',
      blocks: [block('a1', { presetId: 'p3' })],
      ...extra,
    });

  function pedals(tracks: Track[], p = project, { desktop = false, armed = false } = {}) {
    const h = harness(tracks, { desktop, project: p });
    const sent: string[] = [];
    const songs: SoundSong[] = [];
    h.links.pedalboard = {
      mods: (id) =>
        id === 'p3'
          ? [
              { id: 'fx1', name: 'Delay', cc: 20 },
              { id: 'fx2', name: 'Wah', cc: 21 },
            ]
          : [{ id: 'fx2', name: 'Wah', cc: 21 }],
      apply: (s, id, bank) => {
        songs.push(s);
        sent.push(`apply ${s.track.id} ${id} ${bank}`);
      },
      control: (s, id, cc, on) => {
        songs.push(s);
        sent.push(`cc ${id} ${cc}=${on ? 127 : 0}`);
      },
      bank: (_s, bank) => ({ loading: false, unavailable: bank === 1 ? [2] : [], error: null }),
    };
    if (armed) h.links.setlist = { ...h.links.setlist, arm: () => Promise.resolve(true) };
    h.player.start();
    return { ...h, sent, songs };
  }

  test("a song starts on its start bank with its first block's preset, which is played", () => {
    const h = pedals([board()]);
    expect(h.player.state.board).toEqual({ bankIndex: 1, presetId: 'p3', mods: {} });
    expect(h.sent).toEqual(['apply a p3 1']);
  });

  test('banks wrap and choose their first existing preset; empty, missing and unavailable slots do nothing', () => {
    const h = pedals([board()]);
    h.sent.length = 0;
    h.player.board.bankStep(1);
    expect(h.player.state.board).toMatchObject({ bankIndex: 0, presetId: 'p1' });
    h.player.board.chooseSlot(1);
    h.player.board.bankStep(-1);
    h.player.board.chooseSlot(0); // empty
    h.player.board.chooseSlot(2); // its preset is gone, and the slot is unavailable
    expect(h.sent).toEqual(['apply a p1 0', 'apply a p2 0', 'apply a p3 1']);
  });

  test('switches send their CC; a new preset sends off the switches it does not have', () => {
    const h = pedals([board()]);
    h.player.board.toggleMod('fx1');
    h.player.board.toggleMod('fx2');
    h.player.board.toggleMod('fx9'); // not the preset's
    h.sent.length = 0;
    h.player.board.padPreset('p2');
    expect(h.sent).toEqual(['cc p3 20=0', 'apply a p2 1']);
    expect(h.player.state.board.mods).toEqual({ fx2: true });
  });

  test('the classic list steps from none to the first or last, then wraps; controllers reach only pad presets', () => {
    const h = pedals([board({ blocks: [block('a1')] })], { ...project, pedalboardMode: 'classic' });
    h.player.board.classicStep(-1);
    expect(h.player.state.board.presetId).toBe('p3');
    h.player.board.classicStep(1);
    expect(h.player.state.board.presetId).toBe('p2');
    h.player.board.padPreset('p1');
    h.player.board.bankStep(1);
    expect(h.player.state.board).toMatchObject({ presetId: 'p2', bankIndex: 1 }); // no banks in the classic layout
  });

  test('outside pedalboard mode the board does nothing', () => {
    const h = pedals([song('a')]);
    h.player.board.bankStep(1);
    h.player.board.padPreset('p2');
    expect(h.sent).toEqual([]);
  });

  test('requests carry the song: its entry, whether the engine holds it, and whether the set list chooses the sound', async () => {
    const h = pedals([song('x'), board()], project, { desktop: true, armed: true });
    await h.settle();
    h.player.nextTrack();
    // Nothing is bound to a song the engine has not taken on yet.
    expect(h.player.board.song()).toMatchObject({ entryIndex: 1, loading: true, audio: false });
    await h.settle();
    // The engine's set list plays the song's opening sound: the board waits for the performer.
    expect(h.sent).toEqual([]);
    expect(h.player.board.song()).toMatchObject({ entryIndex: 1, audio: true, setlistOwns: true });
    h.player.board.padPreset('p1');
    h.player.board.toggleMod('fx2');
    expect(h.sent).toEqual(['apply a p1 1', 'cc p1 21=127']);
    expect(h.songs.map((s) => [s.track.id, s.entryIndex, s.audio, s.setlistOwns])).toEqual([
      ['a', 1, true, false],
      ['a', 1, true, false],
    ]);
  });

  test('the chosen preset is not played while the song loads or during a break', async () => {
    const loading = pedals([song('x'), board()], project, { desktop: true });
    loading.player.nextTrack();
    expect(loading.player.state.loading).toBe(true);
    loading.player.board.padPreset('p1');
    expect(loading.sent).toEqual([]);

    const inBreak = pedals([song('x', { breakAfterSec: 5 }), board()]);
    await inBreak.settle();
    inBreak.player.playPause();
    inBreak.player.seek(7.99);
    inBreak.player.tick(0.05);
    expect(inBreak.player.state).toMatchObject({ index: 1, pause: expect.objectContaining({ nextTrackId: 'a' }) });
    inBreak.player.board.padPreset('p1');
    expect(inBreak.sent).toEqual([]);
  });

  test('a failure shows on the status line while its song is current; a stale one says nothing', async () => {
    const h = pedals([board(), song('x')], project, { desktop: true });
    await h.settle();
    const stale = h.player.board.song();
    h.player.seek(1);
    stale.fail('late');
    expect(h.player.state.message).toBeNull();
    h.player.board.song().fail('Mixloft не ответил вовремя.');
    expect(h.player.state.message).toBe('MIDI: Mixloft не ответил вовремя.');
    const before = h.player.board.song();
    h.player.nextTrack();
    await h.settle();
    expect(before.isCurrent()).toBe(false);
  });
});

describe('block sounds the page switches', () => {
  function sounds(tracks: Track[], { desktop = true, loads = false } = {}) {
    const h = harness(tracks, { desktop, loads });
    const sent: string[] = [];
    h.links.presets = {
      ...h.links.presets,
      blockSounds: (s, current, upcoming, activate) =>
        sent.push(`${s.track.id} ${activate ? `play ${current} ` : ''}prepare ${upcoming}`),
    };
    h.player.start();
    return { ...h, sent };
  }
  // Block a2 wants its preset ready a second ahead.
  const leading = (id: string, extra: Partial<Track> = {}) =>
    song(id, { blocks: [block(`${id}1`, { bars: 2 }), block(`${id}2`, { bars: 2, presetLeadSec: 1 })], ...extra });

  test('a song the engine cannot play plays its block, prepares the next within its lead, and plays that at its start', async () => {
    const h = sounds([leading('a')]);
    await h.settle();
    h.player.tick(0.05);
    h.player.tick(0.05);
    h.player.playPause();
    for (let t = 0; t < 4.2; t += 0.05) h.player.tick(0.05);
    expect(h.sent).toEqual(['a play 0 prepare 0', 'a prepare 1', 'a play 1 prepare 1']);
  });

  test("a break holds the next song's block back until it ends; a song the engine holds is left to the engine", async () => {
    const h = sounds([leading('a', { breakAfterSec: 2 }), leading('b')], { desktop: false });
    await h.settle();
    h.player.playPause();
    h.player.seek(7.99);
    h.player.tick(0.05);
    h.player.tick(0.05);
    expect(h.player.state.pause).not.toBeNull();
    expect(h.sent.filter((line) => line.startsWith('b'))).toEqual(['b prepare 0']);
    h.advance(2100);
    h.player.breakTick();
    h.player.tick(0.05);
    expect(h.sent.filter((line) => line.startsWith('b'))).toEqual(['b prepare 0', 'b play 0 prepare 0']);
  });

  test.each([
    { name: 'takes them', takes: true, sent: [] },
    { name: 'cannot take them', takes: false, sent: ['a play 0 prepare 0'] },
  ])(
    'a song the engine holds is ready once the engine has its presets; the page switches them when the engine $name',
    async ({ takes, sent }) => {
      const h = sounds([leading('a')], { loads: true });
      let answer!: (taken: boolean) => void;
      h.links.presets.scheduleTimeline = () => new Promise<boolean>((resolve) => (answer = resolve));
      await h.settle();
      h.player.tick(0.05);
      expect(h.player.state).toMatchObject({ mode: 'audio', loading: true, readyTrackId: null });
      expect(h.sent).toEqual([]);
      answer(takes);
      await h.settle();
      h.player.tick(0.05);
      expect(h.player.state).toMatchObject({ loading: false, readyTrackId: 'a' });
      expect(h.sent).toEqual(sent);
    },
  );
});
