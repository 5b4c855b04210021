// The cue links the editor's transport and the stage player call: which cues go out on a song's
// load, play, jumps and along the position, who fires them (the front end or the engine's MIDI
// timeline), and the manual cue latch behind pedal buttons.

import { trackTiming, type MidiCue, type PresetDestination, type Track } from '../../../project';
import type { AudioClient, ManualOutcome } from '../../playback';
import {
  JUMP_EARLY,
  ManualCueLatch,
  cueDestination,
  cuesAfterJump,
  cuesInWindow,
  cuesToRestore,
  dueTimelineCues,
  firedUpTo,
  manualCuesForAction,
  songCues,
} from '../model/cues';
import { scheduleMidiTimeline, sendCues, type CueSend } from './send';

/** Who fires a song's play and timeline cues, as the stage decides it. */
export type CueTimer = 'page' | 'engine';

export interface CueLinkOptions {
  destinations: () => readonly PresetDestination[];
  send: CueSend;
}

const scripted = (track: Track) => track.presetControlMode === 'midi-script';

function errorText(error: unknown): string {
  return typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
}

/** The manual cues an action names, run through the latch; what is left to send, or why nothing is. */
function manualCues(
  latch: ManualCueLatch,
  track: Track,
  action: string,
  release: boolean,
  destinations: readonly PresetDestination[],
  onlyUsable: boolean,
): { outcome: ManualOutcome; cues: MidiCue[] } {
  const matches = scripted(track) ? manualCuesForAction(songCues(track), action) : [];
  if (matches.length === 0) return { outcome: 'no-action', cues: [] };
  const usable = matches.filter((cue) => cueDestination(cue, destinations));
  if (usable.length === 0) return { outcome: 'no-device', cues: [] };
  return { outcome: 'sent', cues: latch.apply(onlyUsable ? usable : matches, release) };
}

/**
 * The editor's cues. The transport decides when (MIDI-script songs outside the perform view, on
 * one chain that drops stale sends); these compute what and send it.
 */
export function createEditorCueLink({ destinations, send }: CueLinkOptions) {
  const latch = new ManualCueLatch();
  const out = (cues: MidiCue[]) => sendCues(cues, destinations(), send);
  const released = () => out(latch.releaseAll()).catch((error: unknown) => console.error('MIDI cues:', errorText(error)));
  return {
    restoreAt: (track: Track, at: number) => out(cuesToRestore(songCues(track), at)),
    inWindow: (track: Track, from: number, to: number) => out(cuesInWindow(songCues(track), from, to)),
    afterJump: (track: Track, from: number, to: number) => out(cuesAfterJump(songCues(track), from, to)),
    onLoad: (track: Track) => out(songCues(track).filter((c) => c.trigger === 'load')),
    /** Held and toggled manual cues let go (playback stopped, another song, a view opened). */
    releaseHeld: released,
    async manual(track: Track, action: string, trigger: 'press' | 'release'): Promise<ManualOutcome> {
      const { outcome, cues } = manualCues(latch, track, action, trigger === 'release', destinations(), false);
      if (outcome === 'sent') await out(cues);
      return outcome;
    },
  };
}

export interface StageCueLinkOptions extends CueLinkOptions {
  client: AudioClient;
  /** Shown to the performer as "MIDI: " and the text. */
  report: (text: string) => void;
}

/**
 * The perform view's cues. One chain of sends whose stale entries are dropped when a new song
 * loads. Whether the engine's MIDI timeline fires the song's play and timeline cues is the stage's
 * word, given with each event; this link only answers whether the engine took the timeline.
 */
export function createStageCueLink({ destinations, send, client, report }: StageCueLinkOptions) {
  const latch = new ManualCueLatch();
  let chain: Promise<unknown> = Promise.resolve();
  let sequence = 0;
  let fired = new Set<string>();
  let timelineChain: Promise<unknown> = Promise.resolve();
  let timelineRequest = 0;

  const fail = (error: unknown) => report(`MIDI: ${errorText(error)}`);
  function queue(cues: () => MidiCue[]): void {
    const mine = sequence;
    chain = chain.then(() => (mine === sequence ? sendCues(cues(), destinations(), send) : undefined)).catch(fail);
  }
  // Play cues go out with the engine's play start while its timeline is in charge.
  const ownCues = (cues: MidiCue[], by: CueTimer) => (by === 'engine' ? cues.filter((c) => c.trigger !== 'play') : cues);

  return {
    onLoad(track: Track): void {
      sequence += 1;
      const cues = songCues(track);
      const first = trackTiming(track).starts[0] ?? 0;
      fired = firedUpTo(cues, first - JUMP_EARLY);
      if (scripted(track)) queue(() => cues.filter((c) => c.trigger === 'load'));
    },
    onPlay(track: Track, by: CueTimer): void {
      if (scripted(track) && by === 'page') queue(() => songCues(track).filter((c) => c.trigger === 'play'));
    },
    restoreAt(track: Track, at: number, by: CueTimer): void {
      const cues = songCues(track);
      fired = firedUpTo(cues, at);
      if (scripted(track)) queue(() => ownCues(cuesToRestore(cues, at), by));
    },
    /** The page's clock ran from `from` to `to` while it fires the cues. */
    due(track: Track, from: number, to: number): void {
      if (!scripted(track) || to < from) return;
      const cues = dueTimelineCues(songCues(track), to, fired);
      for (const cue of cues) fired.add(cue.id);
      if (cues.length > 0) queue(() => cues);
    },
    /**
     * Hands the song's timeline to the engine (an empty one for other songs, which cancels it);
     * timeline cues at or after the practice range's end are left out. Resolves once settled,
     * with true when the engine fires the song's cues.
     */
    scheduleTimeline(track: Track | null, range: { start: number; end: number } | null): Promise<boolean> {
      const request = ++timelineRequest;
      if (!client.hasNativeCore) return Promise.resolve(false);
      const run = timelineChain.then(async () => {
        if (request !== timelineRequest) return false;
        const cues =
          track && scripted(track)
            ? songCues(track).filter((c) => !(range && c.trigger === 'timeline' && (c.atSec ?? 0) >= range.end))
            : [];
        try {
          const accepted = await scheduleMidiTimeline(client, cues, destinations());
          return accepted && track !== null && scripted(track) && request === timelineRequest;
        } catch (error) {
          fail(error);
          return false;
        }
      });
      timelineChain = run;
      return run;
    },
    releaseHeld(): void {
      const cues = latch.releaseAll();
      if (cues.length > 0) queue(() => cues);
    },
    /** A controller's "song-pedal:" or "midi-cue:" action; only cues with a usable destination latch. */
    manual(track: Track, action: string, trigger: 'press' | 'release'): Promise<ManualOutcome> {
      const { outcome, cues } = manualCues(latch, track, action, trigger === 'release', destinations(), true);
      if (cues.length > 0) queue(() => cues);
      return Promise.resolve(outcome);
    },
  };
}

export type EditorCueLink = ReturnType<typeof createEditorCueLink>;
export type StageCueLink = ReturnType<typeof createStageCueLink>;
