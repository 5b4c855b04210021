import { describe, expect, test } from 'vitest';
import { block, track } from '../../../project/fixtures';
import type { AudioStem, Block } from '../../../project';
import { buildStagePlan, limitPlanToRange, loopPlan } from './plan';
import { clampBackingVolume, resolveStemOutput } from './stems';
import { currentBlockRange, playStartPosition, blockToPrepareAt, formatTransportTime, clampRate } from './transportRules';
import { trackTiming } from '../../../project';

const stem = (id: string, extra: Partial<AudioStem> = {}): AudioStem => ({
  id,
  name: id,
  fileName: `${id}.wav`,
  enabled: true,
  volume: 1,
  outputId: 'output-1',
  ...extra,
});

// Blocks at 0, 10 and 20 s of a 30 s recording.
const threeBlocks = (extra: Partial<Block> = {}) => [
  block('b1', { startSec: 0, ...extra }),
  block('b2', { startSec: 10, ...extra }),
  block('b3', { startSec: 20, ...extra }),
];
const outputs = [{ id: 'output-1' }, { id: 'output-2' }];

describe('performance plan', () => {
  test('a repeating song loops from its first block; one that does not has no loop member', () => {
    const song = track('t1', { audioDurSec: 30, blocks: threeBlocks(), loop: true });
    const plan = buildStagePlan(song, outputs);
    expect(Object.keys(plan)).toEqual(['trackId', 'durationSeconds', 'loopStartSeconds', 'blocks']);
    expect(plan).toMatchObject({ trackId: 't1', durationSeconds: 30, loopStartSeconds: 0 });
    expect(plan.blocks.map((b) => b.seconds)).toEqual([0, 10, 20]);
    expect(buildStagePlan({ ...song, loop: false }, outputs)).not.toHaveProperty('loopStartSeconds');
  });

  test('a song with an intro before its first block repeats from that block', () => {
    const song = track('t1', {
      audioDurSec: 30,
      blocks: [block('b1', { startSec: 2.5 }), block('b2', { startSec: 12 })],
      loop: true,
    });
    expect(buildStagePlan(song, outputs).loopStartSeconds).toBe(2.5);
  });

  test.each([
    ['6/8 at 90 clicks eighths', { bpm: 90, sig: [6, 8] as [number, number] }, { bpm: 180, beats: 6 }],
    ['6/8 at 120', { bpm: 120, sig: [6, 8] as [number, number] }, { bpm: 240, beats: 6 }],
    ['3/4 at 100', { bpm: 100, sig: [3, 4] as [number, number] }, { bpm: 100, beats: 3 }],
  ])('the click grid of %s', (_name, b, grid) => {
    const plan = buildStagePlan(track('t1', { blocks: [block('b0'), block('b1', b)] }), outputs);
    expect(plan.blocks[1].grid).toEqual({ ...grid, phaseSeconds: plan.blocks[1].seconds });
  });

  test('solo, block mutes, levels and outputs as each block sends its stems', () => {
    const song = track('t1', {
      hasBacking: true,
      audioDurSec: 30,
      blocks: [block('b1', { startSec: 0 }), block('b2', { startSec: 10, mutedStemIds: ['keys'] })],
      audioStems: [
        stem('drums', { volume: 0.5, offsetMs: 12 }),
        stem('keys', { solo: true, outputId: 'output-2' }),
        stem('bass', { solo: true, outputId: 'gone' }),
        stem('off', { enabled: false, solo: true, outputId: '*' }),
      ],
    });
    const [first, second] = buildStagePlan(song, outputs).blocks;
    expect(first.stems).toEqual([
      { id: 'drums', enabled: false, volume: 0.5, offsetMs: 12, outputId: 'output-1' },
      { id: 'keys', enabled: true, volume: 1, offsetMs: 0, outputId: 'output-2' },
      { id: 'bass', enabled: true, volume: 1, offsetMs: 0, outputId: 'output-1' },
      { id: 'off', enabled: false, volume: 1, offsetMs: 0, outputId: '*' },
    ]);
    expect(second.stems.map((s) => s.enabled)).toEqual([false, false, true, false]);
  });

  test('an output no longer configured falls back to the first one, or to all with none configured', () => {
    expect(resolveStemOutput({ outputId: 'output-9' }, outputs)).toBe('output-1');
    expect(resolveStemOutput({ outputId: 'output-9' }, [])).toBe('*');
    expect(resolveStemOutput({ outputId: '*' }, outputs)).toBe('*');
  });

  test('a practice range ends the song at its end and repeats from its start', () => {
    const song = track('t1', { audioDurSec: 30, blocks: [0, 10, 15, 20].map((s, i) => block(`b${i}`, { startSec: s })) });
    const plan = limitPlanToRange(buildStagePlan(song, outputs), { start: 12, end: 18 });
    expect(plan).toMatchObject({ trackId: 't1', durationSeconds: 18, loopStartSeconds: 12 });
    expect(plan.blocks.map((b) => b.seconds)).toEqual([0, 10, 15]);
    const whole = buildStagePlan(song, outputs);
    expect(limitPlanToRange(whole, null)).toBe(whole);
  });

  test('the editor’s loop plan carries only the range', () => {
    expect(loopPlan({ start: 4, end: 8 })).toStrictEqual({ blocks: [], durationSeconds: 8, loopStartSeconds: 4 });
    expect(loopPlan(null)).toStrictEqual({ blocks: [] });
  });

  test('backing volume is kept within 0..1.5 and anything odd plays at 1', () => {
    expect([
      clampBackingVolume('x'),
      clampBackingVolume(2),
      clampBackingVolume(-1),
      clampBackingVolume(NaN),
      clampBackingVolume(0.7),
    ]).toEqual([1, 1.5, 0, 1, 0.7]);
  });
});

describe('transport rules', () => {
  const song = track('t1', { audioDurSec: 30, blocks: threeBlocks() });
  const timing = trackTiming(song);

  test.each([
    ['inside the song', 12, null, 12],
    ['at the very end starts over at the first block', 29.99, null, 0],
    ['inside the loop', 12, { start: 10, end: 20 }, 12],
    ['outside the loop starts at the loop start', 25, { start: 10, end: 20 }, 10],
    ['at the loop end starts at the loop start', 20, { start: 10, end: 20 }, 10],
  ])('play %s', (_name, position, loop, expected) => {
    expect(playStartPosition(position, loop, 30, 0)).toBe(expected);
  });

  test('block repeat is offered for the block at the playhead, not for one shorter than 0.1 s', () => {
    expect(currentBlockRange(song, timing, 12)).toEqual({ start: 10, end: 20 });
    const short = track('t2', { audioDurSec: 30, blocks: [block('b1', { startSec: 0 }), block('b2', { startSec: 0.05 })] });
    expect(currentBlockRange(short, trackTiming(short), 0)).toBeNull();
    const unmeasured = track('t3', { hasBacking: true, audioStems: [stem('a')], blocks: threeBlocks() });
    expect(currentBlockRange(unmeasured, trackTiming(unmeasured), 0)).toBeNull();
  });

  test('a block whose preset lead has begun is the one to prepare', () => {
    const led = track('t1', { audioDurSec: 30, playbackRate: 0.5, blocks: threeBlocks({ presetLeadSec: 4 }) });
    expect(blockToPrepareAt(led, trackTiming(led).starts, 7)).toBe(0);
    expect(blockToPrepareAt(led, trackTiming(led).starts, 8)).toBe(1);
  });

  test('playhead text and rate steps', () => {
    expect(formatTransportTime(65.25)).toBe('1:05.25');
    expect(formatTransportTime(0)).toBe('0:00.00');
    expect([clampRate(0.456), clampRate(1.3), clampRate(0.851)]).toEqual([0.5, 1.25, 0.85]);
  });
});
