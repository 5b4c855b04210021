// Where each block of a song starts and how long the song is, as every player reads it.

import { blockDuration, isFiniteNumber, type Track } from '../../../project';

export interface TrackTiming {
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
