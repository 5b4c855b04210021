// Where the editor's transport stands in a song: the block at a position, the block whose
// preset is due, the block range that can repeat, and where a play starts.

import { clamp, isFiniteNumber, type Track, type TrackTiming } from '../../../project';
import type { TimeRange } from './plan';
import { hasStems } from './stems';

const EPSILON = 0.001;
/** Play at the very end starts over; the follower treats this much before the end as the end. */
export const END_MARGIN = 0.02;
const MIN_REPEAT = 0.099999999;

export function blockIndexAt(starts: readonly number[], position: number): number {
  let found = 0;
  starts.forEach((s, i) => {
    if (position + EPSILON >= s) found = i;
  });
  return found;
}

/** The furthest block whose preset lead (in song time) has already begun at `position`. */
export function blockToPrepareAt(track: Track, starts: readonly number[], position: number): number {
  const rate = isFiniteNumber(track.playbackRate) ? track.playbackRate : 1;
  let found = blockIndexAt(starts, position);
  for (let i = found + 1; i < starts.length; i++) {
    const lead = clamp(track.blocks[i]?.presetLeadSec ?? 0, 0, 10);
    if (position + lead * rate + EPSILON >= starts[i]) found = i;
  }
  return found;
}

export function currentBlockRange(track: Track, timing: TrackTiming, position: number): TimeRange | null {
  if (timing.starts.length === 0) return null;
  if (hasStems(track) && !isFiniteNumber(track.audioDurSec)) return null;
  const i = blockIndexAt(timing.starts, position);
  const start = timing.starts[i];
  const end = timing.starts[i + 1] ?? timing.total;
  return end - start >= MIN_REPEAT ? { start, end } : null;
}

export function playStartPosition(position: number, loop: TimeRange | null, duration: number, firstStart: number): number {
  if (loop) return loop.start <= position && position < loop.end ? position : loop.start;
  return position >= duration - END_MARGIN ? firstStart : position;
}

/** m:ss.ss, as the editor's transport shows the playhead. */
export function formatTransportTime(seconds: number): string {
  const hundredths = Math.max(0, Math.round(seconds * 100));
  const minutes = Math.floor(hundredths / 6000);
  const rest = (hundredths - minutes * 6000) / 100;
  return `${minutes}:${rest.toFixed(2).padStart(5, '0')}`;
}

export const RATE_PRESETS = [0.5, 0.6, 0.75, 0.85, 1, 1.1, 1.25] as const;
export const RATE_MIN = 0.5;
export const RATE_MAX = 1.25;

export function clampRate(rate: number): number {
  return clamp(Math.round(rate * 100) / 100, RATE_MIN, RATE_MAX);
}
