// The engine's set list as the player runs it: handing the rest of the set over from the song on
// stage, following the engine from song to song, and taking the set back.

import type { AudioStatus } from '../../../lib/core';
import { isFiniteNumber } from '../../../project';
import type { StageRuntime } from './stageRuntime';

/** Hands the set over from the current song when everything allows it, else ends it. */
export async function armSetlist(rt: StageRuntime, onTaken: (index: number, status: AudioStatus) => void): Promise<void> {
  // The group's queue is handed over by the group, never from here.
  if (rt.groupSetlist) return;
  const track = rt.track;
  const held = rt.s.mode === 'audio' && rt.loadedId === track.id;
  if (rt.closed || !rt.localSetlistMode || rt.engineProblem || rt.s.resetting || !held) {
    if (rt.armed) endSetlist(rt);
    return;
  }
  const generation = ++rt.setlistGeneration;
  const isCurrent = () => !rt.closed && generation === rt.setlistGeneration;
  rt.armed = true;
  rt.setlistError = null;
  const tracks = rt.tracks;
  try {
    const [sent = false] = await rt.bus.ask('handOver', { tracks, index: rt.s.index, isCurrent, board: () => rt.s.board });
    if (!isCurrent()) return;
    if (sent) {
      rt.lastSentIndex = tracks.length - 1;
      rt.engineFires(track);
    } else rt.armed = false;
  } catch (error) {
    if (!isCurrent()) return;
    const text = String(error);
    // The engine moved on while this was prepared: follow it there and hand over from there.
    if (text.includes('native set-list current') && (await followMoved(rt, generation, onTaken))) return;
    if (!isCurrent()) return;
    endSetlist(rt);
    rt.set({ autoAdvance: false, message: text });
  }
}

async function followMoved(rt: StageRuntime, generation: number, onTaken: (index: number, status: AudioStatus) => void) {
  const status = await rt.o.audio.readAudioStatus();
  if (!status || generation !== rt.setlistGeneration || rt.closed) return false;
  const index = status.setlist_index;
  if (!status.setlist_active || index === null || rt.tracks[index]?.id !== status.track_id) return false;
  if (index !== rt.s.index) onTaken(index, status);
  void armSetlist(rt, onTaken);
  return true;
}

/** Ends the engine's set list; `send` false when the caller takes it back itself. */
export function endSetlist(rt: StageRuntime, send = true): void {
  const was = rt.armed;
  rt.setlistGeneration += 1;
  rt.armed = false;
  rt.groupSetlist = null;
  rt.setlistError = null;
  if (!was || !send || !rt.desktop) return;
  rt.bus.ask('takeBack', {}).catch((error: unknown) => {
    if (!rt.closed) rt.set({ message: String(error) });
  });
}

/** One status of the engine while its set list runs; `onTaken` moves the view to the engine's song. */
export function followSetlist(
  rt: StageRuntime,
  status: AudioStatus,
  patch: Partial<StageRuntime['s']>,
  onTaken: (index: number, status: AudioStatus) => void,
): void {
  const index = status.setlist_index;
  const entry = index === null ? undefined : rt.tracks[index];
  if (status.setlist_active && index !== null && entry && entry.id === status.track_id) {
    if (index !== rt.s.index) onTaken(index, status);
    const wait = status.transition_wait_ms;
    if (isFiniteNumber(wait) && wait > 0) {
      patch.pause = { until: rt.clock.now() + wait, nextTrackId: entry.id, countdown: wait / 1000 };
    } else if (rt.s.pause) {
      patch.pause = null;
    }
  }
  if (status.setlist_error !== rt.setlistError) {
    rt.setlistError = status.setlist_error;
    if (status.setlist_error) patch.message = status.setlist_error;
  }
  const endOfSet = status.end_remaining_ms !== null && index === rt.lastSentIndex;
  if (!status.playing && (endOfSet || status.setlist_error)) patch.playing = false;
}

/**
 * One status of the engine while it plays the group's queue. False when the status is not of that
 * set list (the rest of the poll is skipped then).
 */
export function followGroupSetlist(
  rt: StageRuntime,
  status: AudioStatus,
  patch: Partial<StageRuntime['s']>,
  onTaken: (index: number, status: AudioStatus) => void,
): boolean {
  const group = rt.groupSetlist!;
  const index = group.songOf(status);
  if (status.setlist_error !== rt.setlistError) {
    rt.setlistError = status.setlist_error;
    if (status.setlist_error) {
      patch.message = status.setlist_error;
      group.failed();
    }
  }
  if (index < 0 && !status.setlist_error) return false;
  if (index >= 0) {
    if (index !== rt.s.index) onTaken(index, status);
    const wait = status.transition_wait_ms;
    if (isFiniteNumber(wait) && wait > 0) {
      patch.pause = { until: rt.clock.now() + wait, nextTrackId: rt.tracks[index].id, countdown: wait / 1000 };
    } else if (rt.s.pause) {
      patch.pause = null;
    }
  }
  const ended = status.end_remaining_ms !== null && index >= 0 && group.atEnd(status);
  if (!status.playing && (ended || status.setlist_error)) patch.playing = false;
  return true;
}
