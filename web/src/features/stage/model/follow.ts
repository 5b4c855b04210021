// Following the engine: its status read once a tick, its errors resetting the player, and the
// block sounds the page switches itself when the engine does not.

import type { AudioStatus } from '../../../lib/core';
import { isFiniteNumber, trackTiming } from '../../../project';
import { presetsBy } from '../core/timing';
import { presetLeadIndex } from '../../presets';
import { endCountIn } from './countIn';
import { endSetlist, followGroupSetlist, followSetlist } from './handover';
import { currentBlockIndex } from './readouts';
import type { StageBoard } from './stageBoard';
import { rateOf, type PlayerState, type StageRuntime } from './stageRuntime';

/**
 * The engine went away or was set up anew: everything stops and waits for it. `reloads` when the
 * song is loaded anew once the engine is back.
 */
export function reset(rt: StageRuntime, reloads = false): void {
  // A load under way was cut off with everything else. A song to be loaded anew reads as loading
  // meanwhile, so no seek or play is taken that the reload would undo; else the load has ended.
  rt.set({ resetting: true, loading: reloads && rt.desktop });
  rt.generation += 1;
  rt.seeking = false;
  rt.endHandling = false;
  rt.engineEnd = null;
  rt.scheduledAccepted = false;
  rt.nativelyDriven = false;
  endSetlist(rt);
  rt.resetSounds();
  forgetBlockSounds(rt);
  if (rt.s.countingIn || rt.countInTimer) endCountIn(rt);
  rt.set({ pause: null, playing: false });
  rt.authority.setReady(false);
  if (!rt.desktop) return;
  void rt.o.audio.pauseAudio();
  void rt.o.audio.setMetronomeEnabled(false);
  void rt.o.audio.cancelScheduledStart();
}

/** One status read; `onTaken` moves the view to a song the engine's set list took on. */
export async function poll(rt: StageRuntime, onTaken: (index: number, status: AudioStatus) => void): Promise<boolean> {
  const generation = rt.generation;
  rt.polling = true;
  let status: AudioStatus | null = null;
  try {
    status = await rt.o.audio.readAudioStatus();
  } finally {
    rt.polling = false;
  }
  if (!status || !rt.current(generation)) return false;
  if (status.error) {
    if (!rt.s.resetting) reset(rt);
    rt.set({ message: status.error });
    return false;
  }
  if (rt.s.resetting && !rt.engineProblem) rt.set({ resetting: false });
  const patch: Partial<PlayerState> = { position: status.position };
  if (rt.groupSetlist) {
    if (!followGroupSetlist(rt, status, patch, onTaken)) return true;
  } else if (rt.armed) followSetlist(rt, status, patch, onTaken);
  rt.preparing = status.pedalboard_preparing;
  const preparingText = rt.o.texts.pedalboardPreparing;
  if (status.pedalboard_preparing && !status.playing) patch.message = preparingText;
  else if (rt.s.message === preparingText) patch.message = null;
  rt.engineEnd = isFiniteNumber(status.end_remaining_ms) ? rt.clock.now() + status.end_remaining_ms : null;
  if (rt.nativelyDriven && status.playing && !rt.s.playing) patch.playing = true;
  if (status.warning !== rt.warning) {
    if (status.warning) patch.message = status.warning;
    else if (rt.s.message === rt.warning) patch.message = null;
    rt.warning = status.warning;
  }
  rt.set(patch);
  return true;
}

export function forgetBlockSounds(rt: StageRuntime): void {
  rt.enginePresets = false;
  rt.soundPlayed = null;
  rt.soundPrepared = null;
}

/**
 * An automatic song whose presets the page switches (virtual mode, or no preset timeline taken):
 * the current block's when it changes and no break runs, and the upcoming one's ahead of it.
 */
export function followBlockSounds(rt: StageRuntime, board: StageBoard): void {
  const track = rt.track;
  if (track.presetControlMode !== 'automatic' || rt.s.loading || rt.s.readyTrackId !== track.id) return;
  if (presetsBy(rt.timing) === 'engine') return;
  const { starts, total } = trackTiming(track);
  const current = currentBlockIndex(starts, rt.s.position);
  let upcoming = current;
  if (rt.s.playing && !rt.s.countingIn) {
    const range = rt.range;
    const blocks = range ? track.blocks.filter((_, i) => (starts[i] ?? 0) < range.end) : track.blocks;
    upcoming = presetLeadIndex(
      blocks,
      starts,
      range ? range.end : total,
      rt.s.position,
      current,
      rateOf(track),
      !range && !!track.loop,
    );
  }
  const played = `${track.id}:${current}`;
  const play = !rt.s.pause && played !== rt.soundPlayed;
  const prepared = `${track.id}:${upcoming}`;
  if (!play && prepared === rt.soundPrepared) return;
  if (play) rt.soundPlayed = played;
  rt.soundPrepared = prepared;
  rt.emit('blockSounds', { song: board.song(), current, upcoming, activate: play });
}

/** Moves the page's own position by `dt` seconds, wrapping in the practice range. */
export function advancePosition(rt: StageRuntime, dt: number): void {
  const track = rt.track;
  let position = rt.s.position + dt * rateOf(track);
  const range = rt.range;
  if (range && position >= range.end) {
    position = range.start + ((position - range.end) % (range.end - range.start));
    rt.emit('jumped', { track, at: position, by: rt.cues });
  } else if (rt.cues === 'page') {
    rt.emit('advanced', { track, from: rt.s.position, to: position });
  }
  rt.set({ position });
}

/** The engine's set list moved to the song at `index`: the player takes it over as it plays. */
export function takeOverSong(rt: StageRuntime, board: StageBoard, index: number, status: AudioStatus): void {
  const track = rt.tracks[index];
  if (rt.s.countingIn || rt.countInTimer) endCountIn(rt);
  rt.generation += 1;
  rt.loadedId = track.id;
  rt.nativelyDriven = true;
  rt.scheduledAccepted = true;
  rt.endHandling = false;
  rt.seeking = false;
  rt.engineEnd = null;
  rt.range = null;
  rt.resetSounds();
  rt.releaseHeld();
  rt.engineFires(track);
  board.reset(track);
  forgetBlockSounds(rt);
  rt.set({ index, mode: 'audio', loading: false, readyTrackId: track.id, position: status.position, rateBusy: false });
}
