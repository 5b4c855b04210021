// The one place that says whether the page or the engine times a song's next song, its cues and
// its block presets. The engine's set list, once armed, plays the rest of the set with their cues
// and presets; otherwise the page starts each song, and the engine fires what the page handed it.

export interface TimingView {
  /** The engine's set list is armed. */
  armed: boolean;
  /** The engine holds the current song ("audio" mode). */
  audio: boolean;
  /** The engine took the song's block presets. */
  enginePresets: boolean;
  /** The page's own timeline requests are under way (the answer is not known yet). */
  timelinesPending: boolean;
  /** The engine holds the current song's cue timeline (its own, or the set list's). */
  engineCues: boolean;
}

export type Timer = 'engine' | 'page';

/** Who ends the song and starts the next one. */
export const nextSongBy = (v: TimingView): Timer => (v.armed ? 'engine' : 'page');

/** Who fires the song's play and timeline cues: the engine's MIDI timeline once it holds them. */
export const cuesBy = (v: TimingView): Timer => (v.engineCues ? 'engine' : 'page');

/** Who switches the block presets; until the engine answers whether it takes them, the page leaves them alone. */
export const presetsBy = (v: TimingView): Timer =>
  v.armed || (v.audio && (v.enginePresets || v.timelinesPending)) ? 'engine' : 'page';

/** Whether the page hands the song's own timelines to the engine: not while the set list carries them. */
export const ownTimelines = (v: TimingView): boolean => !v.armed && v.audio;
