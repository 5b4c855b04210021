// Song timing: where each block starts and how long the song is. Every player, the plans sent
// to the engine and the editor's timeline read it from here.

import { blockDuration, isFiniteNumber, type Block, type Track } from './model';

export interface TrackTiming {
  /** Strictly increasing, as the engine requires. */
  starts: number[];
  durations: number[];
  total: number;
}

/** A song laid out on its measured audio follows the blocks' starts; otherwise its bars. */
export function trackTiming(track: Pick<Track, 'blocks' | 'audioDurSec'>): TrackTiming {
  const lengths = track.blocks.map(blockDuration);
  const audio = track.audioDurSec;
  const starts: number[] = [];
  let total: number;
  if (isFiniteNumber(audio) && track.blocks.length > 0) {
    track.blocks.forEach((block, i) => {
      const previous = starts[i - 1];
      const wanted = isFiniteNumber(block.startSec) ? block.startSec : i === 0 ? 0 : previous + lengths[i - 1];
      const lower = i === 0 ? 0 : previous + 0.001;
      starts.push(Math.max(lower, Math.min(audio, wanted)));
    });
    total = Math.max(audio, starts[starts.length - 1] + 0.1);
  } else {
    let sum = 0;
    for (const length of lengths) {
      starts.push(sum);
      sum += length;
    }
    total = sum;
  }
  const durations = starts.map((start, i) => (starts[i + 1] ?? total) - start);
  return { starts, durations, total };
}

/**
 * The track with a measured audio length. Blocks keep their starts when every one has one;
 * otherwise all are laid out anew along their bars, none past the audio's end.
 */
export function withAudioDuration(track: Track, seconds: number): Track {
  if (track.blocks.every((b) => isFiniteNumber(b.startSec))) return { ...track, audioDurSec: seconds };
  let running = 0;
  const blocks = track.blocks.map((block: Block) => {
    const startSec = Math.min(running, seconds);
    running += blockDuration(block);
    return { ...block, startSec };
  });
  return { ...track, audioDurSec: seconds, blocks };
}
