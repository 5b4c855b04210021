// Hands an automatic song's block presets to the engine's preset timeline on stage, one request
// after another, and says whether the engine is in charge of them.

import { trackTiming, type Project, type Track } from '../../../project';
import type { AudioClient } from '../../playback';
import { routeKey, type PresetContext } from '../../presets';
import { blockSpecs, buildPresetTimeline } from '../model/presetTimeline';
import { schedulePresetTimeline } from './send';

export const PRESET_TIMELINE_UNAVAILABLE = 'native preset timeline is unavailable';

export interface StagePresetTimelineOptions {
  client: AudioClient;
  project: () => Project;
  /** The mute switch, and the companion's targets while it is enabled. */
  context: () => PresetContext;
  /** The companion reports its audio ready. */
  companionAudioReady: () => boolean;
  /** The stage's block preset controller, while one runs: what it applied last and its pending work. */
  controller?: () => { activeRouteKey: string | null; operationTail: Promise<unknown> } | null;
  /** The song position now (song seconds). */
  position?: () => number;
  report: (text: string) => void;
}

function errorText(error: unknown): string {
  return typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
}

export function createStagePresetTimeline(o: StagePresetTimelineOptions) {
  let chain: Promise<unknown> = Promise.resolve();
  let request = 0;
  let scheduledTrackId: string | null = null;
  let inChargeFor: string | null = null;

  async function run(track: Track | null, range: { start: number; end: number } | null, mine: number): Promise<boolean> {
    await o.controller?.()?.operationTail.catch(() => undefined);
    if (mine !== request) return false;
    inChargeFor = null;
    const project = o.project();
    const { targets, muteInactive } = o.context();
    const blocks =
      track?.presetControlMode === 'automatic'
        ? buildPresetTimeline(project, track, targets, muteInactive).filter((b) => !range || b.atSec < range.end)
        : [];
    if (blocks.every((b) => b.route.kind === 'none' && b.mute.length === 0)) {
      // Another kind of song, or one without presets: whatever the engine held for the one before stops.
      if (scheduledTrackId !== null) await schedulePresetTimeline(o.client, []);
      scheduledTrackId = null;
      return false;
    }
    // A rack that cannot play yet: the front end's controller keeps the presets.
    if (blocks.some((b) => b.route.kind === 'mixloft') && !o.companionAudioReady()) return false;

    if (!track) return false;
    const { starts } = trackTiming(track);
    const position = o.position?.() ?? starts[0] ?? 0;
    let current = 0;
    while (current + 1 < starts.length && starts[current + 1] <= position) current += 1;
    const currentKey = routeKey(blockSpecs(project, track, targets)[current]?.route);
    const replayCurrent =
      scheduledTrackId === track.id ||
      (starts.length > 1 && position >= starts[1]) ||
      (o.controller?.()?.activeRouteKey ?? null) !== currentKey;
    scheduledTrackId = track.id;
    if (!(await schedulePresetTimeline(o.client, blocks, replayCurrent))) throw PRESET_TIMELINE_UNAVAILABLE;
    if (mine !== request) return false;
    inChargeFor = track.id;
    return true;
  }

  return {
    /** Resolves true when the engine now applies the song's presets itself; failures are reported. */
    scheduleTimeline(track: Track | null, range: { start: number; end: number } | null): Promise<boolean> {
      const mine = ++request;
      if (!o.client.hasNativeCore) return Promise.resolve(false);
      const result = chain.then(() =>
        run(track, range, mine).catch((error: unknown) => {
          inChargeFor = null;
          o.report(`MIDI: ${errorText(error)}`);
          return false;
        }),
      );
      chain = result;
      return result;
    },
    inCharge: (trackId: string) => inChargeFor === trackId,
  };
}

export type StagePresetTimeline = ReturnType<typeof createStagePresetTimeline>;
