// How the cues take part on stage: the stage player's events each become a send of the stage cue
// link, and its timeline and manual-cue requests are answered by it. app/ subscribes them.

import type { Track } from '../../../project';
import type { ManualOutcome } from '../../playback';
import type { CueTimer, StageCueLink } from './links';

export function stageCueHandlers(link: StageCueLink) {
  return {
    songLoading: ({ track }: { track: Track }) => link.onLoad(track),
    played: ({ track, by }: { track: Track; by: CueTimer }) => link.onPlay(track, by),
    jumped: ({ track, at, by }: { track: Track; at: number; by: CueTimer }) => link.restoreAt(track, at, by),
    advanced: ({ track, from, to }: { track: Track; from: number; to: number }) => link.due(track, from, to),
    released: () => link.releaseHeld(),
    /** The song's MIDI timeline goes to the engine (an empty one for a song without cues). */
    timelines: async ({ track, range }: { track: Track | null; range: { start: number; end: number } | null }) => ({
      engineCues: await link.scheduleTimeline(track, range),
    }),
    manualCue: ({
      track,
      action,
      trigger,
    }: {
      track: Track;
      action: string;
      trigger: 'press' | 'release';
    }): Promise<ManualOutcome> => link.manual(track, action, trigger),
  };
}
