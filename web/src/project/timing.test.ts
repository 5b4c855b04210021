import { describe, expect, test } from 'vitest';
import { block, track } from './fixtures';
import { trackTiming, withAudioDuration } from './timing';

// 4 bars at 120 in 4/4 last 8 s.
const bars = (n: number, extra = {}) => block(`b${n}`, { bars: 4, ...extra });

describe('trackTiming', () => {
  test.each([
    {
      name: 'bar layout: running sums, total is their sum',
      blocks: [bars(1), bars(2), bars(3, { bpm: 60 })],
      audio: undefined,
      starts: [0, 8, 16],
      total: 32,
    },
    {
      name: 'timed layout: equal starts are pushed 1 ms apart',
      blocks: [bars(1, { startSec: 0 }), bars(2, { startSec: 20 }), bars(3, { startSec: 20 })],
      audio: 60,
      starts: [0, 20, 20.001],
      total: 60,
    },
    {
      name: 'timed layout: a missing start follows the previous block, starts are capped at the audio',
      blocks: [bars(1, { startSec: 2.5 }), bars(2), bars(3, { startSec: 99 })],
      audio: 30,
      starts: [2.5, 10.5, 30],
      total: 30.1,
    },
    {
      name: 'a 6/8 block and the 0.1 s floor',
      blocks: [bars(1, { sig: [6, 8] }), block('b2', { bars: 1, bpm: 300, sig: [1, 16] })],
      audio: undefined,
      starts: [0, 6],
      total: 6.1,
    },
  ])('$name', ({ blocks, audio, starts, total }) => {
    const timing = trackTiming(track('t', { blocks, audioDurSec: audio }));
    timing.starts.forEach((s, i) => expect(s).toBeCloseTo(starts[i], 9));
    expect(timing.total).toBeCloseTo(total, 9);
    expect(timing.durations.reduce((a, b) => a + b, 0) + timing.starts[0]).toBeCloseTo(total, 9);
  });
});

describe('withAudioDuration', () => {
  test('keeps the starts when every block has one, even past the old duration', () => {
    const t = withAudioDuration(track('t', { blocks: [bars(1, { startSec: 0 }), bars(2, { startSec: 40 })] }), 30);
    expect(t.audioDurSec).toBe(30);
    expect(t.blocks.map((b) => b.startSec)).toEqual([0, 40]);
  });

  test('one block without a start lays all of them out along their bars, capped at the duration', () => {
    const t = withAudioDuration(track('t', { blocks: [bars(1, { startSec: 5 }), bars(2), bars(3)] }), 12);
    expect(t.blocks.map((b) => b.startSec)).toEqual([0, 8, 12]);
  });
});
