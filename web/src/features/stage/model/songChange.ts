// The song change sequence: the engine lets go of the set list, the later songs of the set are
// measured, the song is loaded, its length, plan, start and click applied, the set is handed over
// or the song's own timelines sent, and then it starts as the transport wants.

import { isFiniteNumber, trackTiming, withAudioDuration, type Track } from '../../../project';
import { ownTimelines } from '../core/timing';
import { currentBlockIndex } from './readouts';
import type { StageBoard } from './stageBoard';
import { hasBacking, type StageBreak, type StageRuntime } from './stageRuntime';

export interface SongChangeParts {
  board: StageBoard;
  endCountIn(): void;
  forgetBlockSounds(): void;
  arm(): Promise<void>;
}

const sameBreak = (a: StageBreak | null, b: StageBreak) => a !== null && a.until === b.until && a.nextTrackId === b.nextTrackId;

/** The click on the current block's grid: it counts the signature's note value; bpm counts quarters. */
export async function sendGrid(rt: StageRuntime, track: Track): Promise<void> {
  const { starts } = trackTiming(track);
  const index = currentBlockIndex(starts, rt.s.position);
  const block = track.blocks[index];
  if (!block) return;
  await rt.o.audio.setMetronome((block.bpm * block.sig[1]) / 4, block.sig[0], starts[index] ?? 0);
}

/** A measured audio length goes onto the song here at once, and into the project. */
function applyDuration(rt: StageRuntime, trackId: string, seconds: number): void {
  let changed = false;
  rt.tracks = rt.tracks.map((t) => {
    if (t.id !== trackId) return t;
    const next = withAudioDuration(t, seconds);
    if (t.audioDurSec === seconds && next.blocks === t.blocks) return t;
    changed = true;
    return next;
  });
  if (changed) rt.o.onAudioDuration?.(trackId, seconds);
}

/**
 * The later songs' audio lengths, for the set list the engine plays them by: a song never loaded
 * here is loaded once to measure it, before the current song is loaded again.
 */
async function measureLater(rt: StageRuntime, index: number, generation: number): Promise<void> {
  for (const later of rt.tracks.slice(index + 1)) {
    if (!rt.current(generation)) return;
    if (isFiniteNumber(later.audioDurSec) || !hasBacking(later) || rt.unmeasurable.has(later.id)) continue;
    const seconds = await rt.o.loader.measure(later);
    if (seconds !== null) applyDuration(rt, later.id, seconds);
    else if (rt.current(generation)) rt.unmeasurable.add(later.id);
  }
}

/**
 * The song's cue and preset timelines from the view, unless the engine's set list fires them;
 * settles once every request has. `loading` lets the song change send them before it ends.
 */
export async function scheduleOwnTimelines(rt: StageRuntime, loading = false): Promise<void> {
  const track = rt.track;
  if (!ownTimelines(rt.timing) || (rt.s.loading && !loading) || rt.loadedId !== track.id) return;
  const generation = rt.generation;
  const request = ++rt.timelinesRequest;
  rt.engineCuesTrackId = null;
  rt.timelinesPending += 1;
  try {
    const answers = await rt.bus.ask('timelines', { track, range: rt.range });
    if (rt.current(generation) && rt.track.id === track.id) rt.enginePresets = answers.some((a) => a?.enginePresets === true);
    if (request === rt.timelinesRequest && answers.some((a) => a?.engineCues === true)) rt.engineCuesTrackId = track.id;
  } finally {
    rt.timelinesPending -= 1;
  }
}

function prefetchNext(rt: StageRuntime, generation: number): void {
  const next = rt.tracks[rt.s.index + 1];
  if (!next || !rt.s.autoAdvance || rt.track.loop || rt.range || rt.armed) return;
  rt.o.loader.prefetch(next).catch((error: unknown) => {
    if (rt.current(generation)) rt.set({ message: String(error) });
  });
}

/** Forgets the song before, as far as the engine, the cues and the board are concerned. */
function leaveSong(rt: StageRuntime, parts: SongChangeParts, track: Track): number {
  if (rt.s.countingIn || rt.countInTimer) parts.endCountIn();
  rt.endHandling = false;
  rt.loadedId = null;
  rt.nativelyDriven = false;
  rt.engineEnd = null;
  rt.scheduledAccepted = false;
  rt.seeking = false;
  rt.range = null;
  const generation = ++rt.generation;
  // The engine's timeline of this very song (reloaded) keeps firing its cues; another song's does not.
  if (rt.engineCuesTrackId !== track.id) rt.engineCuesTrackId = null;
  rt.resetSounds();
  rt.releaseHeld();
  parts.board.reset(track);
  parts.forgetBlockSounds();
  // Loading from the first moment: the pause word would let a key start a song not yet loaded.
  rt.set({
    mode: rt.desktop ? 'loading' : 'virtual',
    loading: rt.desktop,
    readyTrackId: null,
    rateBusy: false,
    position: rt.firstStart(track),
    message: null,
  });
  rt.emit('songLoading', { track });
  return generation;
}

/** Loads the song; false when it stays on its own clock ("virtual") or the change was superseded. */
async function load(rt: StageRuntime, index: number, generation: number, track: Track): Promise<boolean> {
  await rt.o.audio.pauseAudio();
  if (!rt.current(generation)) return false;
  rt.set({ loading: true });
  try {
    await rt.bus.ask('takeBack', {});
  } catch (error) {
    // Nothing of the set list may run on: the song is not loaded over it.
    if (rt.current(generation)) rt.set({ loading: false, mode: 'virtual', readyTrackId: track.id, message: String(error) });
    return false;
  }
  await measureLater(rt, index, generation);
  if (!rt.current(generation)) return false;
  let duration: number | null = null;
  try {
    duration = await rt.o.loader.load(track);
  } catch (error) {
    if (rt.current(generation)) rt.set({ message: String(error) });
  }
  if (!rt.current(generation)) return false;
  if (duration === null) {
    const pause = rt.s.pause;
    const late = pause && pause.nextTrackId === track.id && pause.until <= rt.clock.now();
    rt.set({ mode: 'virtual', loading: false, readyTrackId: track.id, ...(late ? { pause: null } : {}) });
    return false;
  }
  // The plan and the set list end the song where its audio ends, not where its bars do.
  if (hasBacking(track)) applyDuration(rt, track.id, duration);
  return true;
}

/** Starts a song the break waited for at the break's end, on the engine's clock. */
async function startAfterBreak(rt: StageRuntime, generation: number, track: Track, pause: StageBreak): Promise<void> {
  rt.nativelyDriven = true;
  if (rt.s.metronomeOn) void rt.o.audio.setMetronomeEnabled(true);
  // The countdown copies the break every 100 ms, and the start may come just after the
  // countdown ended it: the break is known by its end and its song.
  const isCurrent = () => rt.current(generation) && rt.s.playing && sameBreak(rt.s.pause ?? rt.breakEndedOnTime, pause);
  try {
    rt.scheduledAccepted = await rt.clock.scheduleStart(pause.until, rt.firstStart(track), isCurrent, () =>
      rt.o.audio.playAudio(),
    );
  } catch (error) {
    if (rt.current(generation)) rt.set({ playing: false, message: String(error) });
  }
}

export async function changeSong(rt: StageRuntime, parts: SongChangeParts, index: number): Promise<void> {
  const chosen = rt.tracks[index];
  if (!chosen) return;
  const generation = leaveSong(rt, parts, chosen);
  if (!rt.desktop) {
    if (rt.s.playing && !rt.s.pause) rt.emit('played', { track: chosen, by: rt.cues });
    rt.set({ readyTrackId: chosen.id });
    parts.board.apply();
    return;
  }
  if (!(await load(rt, index, generation, chosen))) return;
  const track = rt.track;
  const first = rt.firstStart(track);
  rt.loadedId = track.id;
  rt.set({ mode: 'audio' });
  await rt.o.audio.setAudioOffset(isFiniteNumber(track.offsetMs) ? track.offsetMs : 0);
  await rt.o.loader.applyPlan(track, rt.range);
  await rt.o.audio.seekAudio(first);
  if (!rt.current(generation)) return;
  if (rt.s.pause) rt.nativelyDriven = true;
  if (rt.s.metronomeOn) {
    await sendGrid(rt, track);
    await rt.o.audio.setMetronomeEnabled(true);
  } else {
    await rt.o.audio.setMetronomeEnabled(false);
  }
  if (!rt.current(generation)) return;
  // With the set list played by the engine, the song starts once the set list is handed over.
  if (rt.localSetlistMode) await parts.arm();
  if (!rt.current(generation)) return;
  // Otherwise it starts once the engine has the song's presets and cues, so its opening sound is on time.
  await scheduleOwnTimelines(rt, true);
  if (!rt.current(generation)) return;
  rt.set({ loading: false, readyTrackId: track.id });
  parts.board.apply();
  const pause = rt.s.pause;
  if (rt.s.playing && !rt.engineProblem && pause && pause.nextTrackId === track.id) {
    await startAfterBreak(rt, generation, track, pause);
    return;
  }
  if (rt.s.playing && !rt.engineProblem) void rt.o.audio.playAudio();
  prefetchNext(rt, generation);
}
