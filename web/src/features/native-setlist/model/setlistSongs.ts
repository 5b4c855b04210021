// The songs handed to the engine's set-list worker: every song from the one on stage to the end
// of the set, each with its stems, plan, levels, break and timelines.

import type { AudioStemInput, ScheduledMidiCue, ScheduledPresetBlock, SetlistSongInput } from '../../../lib/core';
import { isFiniteNumber, type Track } from '../../../project';
import { buildStagePlan, clampBackingVolume } from '../../playback';

/** What the stage's pedalboard has chosen for the song on stage. */
export interface StageBoardChoice {
  bankIndex: number;
  presetId: string | null;
  mods: Readonly<Record<string, boolean>>;
}

/** The cue and preset timelines of a song as the engine fires them; empty until those parts exist. */
export interface SetlistTimelines {
  midi(track: Track): ScheduledMidiCue[];
  loadMidi(track: Track): ScheduledMidiCue[];
  /** `board` is given for the song on stage only: its pedalboard sound is the one chosen there. */
  presets(track: Track, board: StageBoardChoice | null): ScheduledPresetBlock[];
}

export const emptyTimelines: SetlistTimelines = {
  midi: () => [],
  loadMidi: () => [],
  presets: () => [],
};

export interface SetlistSongContext {
  /** The configured outputs the stems are sent to. */
  outputs: readonly { id: string }[];
  /** A song's two stem sets (none for a song without audio); throws the text when paths are missing. */
  stemSets: (track: Track) => AudioStemInput[][];
  timelines: SetlistTimelines;
  /** The stage pedalboard's current choice for the song on stage, when it is on the board. */
  board?: StageBoardChoice | null;
}

export const MAX_BREAK_SECONDS = 600;

export function setlistBreakSeconds(track: Pick<Track, 'breakAfterSec'>): number {
  return isFiniteNumber(track.breakAfterSec) ? Math.min(MAX_BREAK_SECONDS, Math.max(0, Math.round(track.breakAfterSec))) : 0;
}

/** The records of the songs from `start` to the end, in the engine's member order. */
export function buildSetlistSongs(tracks: readonly Track[], start: number, context: SetlistSongContext): SetlistSongInput[] {
  return tracks.slice(start).map((track, i) => ({
    entryIndex: start + i,
    trackId: track.id,
    stemSets: context.stemSets(track),
    plan: buildStagePlan(track, context.outputs),
    playbackRate: isFiniteNumber(track.playbackRate) ? track.playbackRate : 1,
    offsetMs: isFiniteNumber(track.offsetMs) ? track.offsetMs : 0,
    // The worker takes levels up to 1 only; a boosted song plays at full level rather than
    // failing the whole set.
    backingVolume: Math.min(1, clampBackingVolume(track.backingVolume)),
    breakAfterSec: setlistBreakSeconds(track),
    midi: context.timelines.midi(track),
    loadMidi: context.timelines.loadMidi(track),
    presets: context.timelines.presets(track, i === 0 ? (context.board ?? null) : null),
  }));
}

/** True when a song's sounds need the companion: a companion route or a pedalboard bank. */
export function needsCompanion(songs: readonly SetlistSongInput[]): boolean {
  return songs.some((song) => song.presets.some((block) => block.route.kind === 'mixloft' || !!block.bank));
}

/** What of the companion the songs' preset timelines are built from, as one comparable text. Status
 *  answers arrive as new objects every second; handing the set list over on each would restart it. */
export function companionArmKey(companion: {
  enabled: boolean;
  muteInactive: boolean;
  status: { audioReady?: unknown; instanceId?: unknown; targets?: readonly { id?: unknown; midiPort?: unknown }[] } | null;
  recovery: number;
}): string {
  const { enabled, status } = companion;
  return JSON.stringify([
    companion.muteInactive,
    enabled && status?.audioReady === true,
    enabled ? (status?.instanceId ?? null) : null,
    companion.recovery,
    // A target's active slot flips with every preset it plays; which targets exist is what counts.
    enabled && Array.isArray(status?.targets) ? status.targets.map((t) => [t.id, t.midiPort ?? null]) : [],
  ]);
}
