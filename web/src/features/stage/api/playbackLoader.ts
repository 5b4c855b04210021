// The stage's loader on top of the playback feature: its song loader, and the plan the engine
// plays a song by, cut to the practice range.

import { audioClient, buildStagePlan, limitPlanToRange, type Playback } from '../../playback';
import type { StageLoader } from './stageAudio';

export function playbackLoader(playback: Playback, outputs: () => readonly { id: string }[]): StageLoader {
  return {
    load: (track) => playback.loader.loadTrackAudio(track),
    measure: (track) => playback.loader.measureTrackAudio(track),
    prefetch: (track) => playback.loader.prefetchTrackAudio(track, () => true),
    async applyPlan(track, range) {
      try {
        await audioClient.sendPerformancePlan(limitPlanToRange(buildStagePlan(track, outputs()), range));
      } catch (error) {
        console.error('audio_performance_plan', error);
      }
    },
  };
}
