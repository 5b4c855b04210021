// The performance plan a song is played by, built from the track as the set-list mode presents
// it. Member order is the order the engine's log and the tests read.

import type { PerformanceBlockInput, PerformancePlanInput } from '../../../lib/core';
import { trackTiming, type Block, type Track } from '../../../project';
import { blockStemStates, type OutputRef } from './stems';

export interface TimeRange {
  start: number;
  end: number;
}

/** The click runs on the signature's note value: bpm counts quarters. */
export function clickGrid(block: Pick<Block, 'bpm' | 'sig'>, start: number) {
  return { bpm: (block.bpm * block.sig[1]) / 4, beats: block.sig[0], phaseSeconds: start };
}

export function buildStagePlan(track: Track, outputs: readonly OutputRef[]): PerformancePlanInput {
  const { starts, total } = trackTiming(track);
  const blocks: PerformanceBlockInput[] = track.blocks.map((block, i) => ({
    seconds: starts[i],
    grid: clickGrid(block, starts[i]),
    stems: blockStemStates(track, block, outputs),
  }));
  return track.loop
    ? { trackId: track.id, durationSeconds: total, loopStartSeconds: starts[0] ?? 0, blocks }
    : { trackId: track.id, durationSeconds: total, blocks };
}

/** A practice range ends the song at its end and repeats it from its start. */
export function limitPlanToRange(plan: PerformancePlanInput, range: TimeRange | null): PerformancePlanInput {
  if (!range) return plan;
  const head = plan.trackId == null ? {} : { trackId: plan.trackId };
  return {
    ...head,
    durationSeconds: range.end,
    loopStartSeconds: range.start,
    blocks: plan.blocks.filter((b) => b.seconds < range.end),
  };
}

/** The editor drives stems and the click itself; its plan carries only the block repeat. */
export function loopPlan(range: TimeRange | null): PerformancePlanInput {
  return range ? { blocks: [], durationSeconds: range.end, loopStartSeconds: range.start } : { blocks: [] };
}
