// What the stage asks of the MIDI cues, block presets, companion, native set list and group
// clock parts of the front end. One small interface each; until a part is built its link here
// does what the stage needs to go on without it.

import type { AbHostResponse } from '../../../lib/core';
import type { Track } from '../../../project';
import type { PracticeRange } from '../model/practice';

/** MIDI cues of a song (sent on load, on play, along the timeline, after jumps). */
export interface StageCueLink {
  onLoad(track: Track): void;
  onPlay(track: Track): void;
  /** The cues in force at `at`, after a seek. */
  restoreAt(track: Track, at: number): void;
  /** Timeline cues due in (from, to]. */
  due(track: Track, from: number, to: number): void;
  /** Hands the song's timeline to the engine (none when `track` is null); settles once sent. */
  scheduleTimeline(track: Track | null, range: PracticeRange | null): void | Promise<void>;
  /** Held manual cues let go. */
  releaseHeld(): void;
  /** Settles once the cue sends and timeline requests in flight have settled. */
  settled?(): Promise<void>;
  /** The engine's set list fires this song's timeline and play cues; the page leaves them alone. */
  engineFires?(track: Track): void;
  /** A controller's "midi-cue:" or "song-pedal:" action on the song's manual cues (none: no cue answers). */
  manual?(track: Track, action: string, trigger: 'press' | 'release'): Promise<ManualCueOutcome>;
}

/** What a manual cue action came to: sent, no cue of the song answers it, or its device is off. */
export type ManualCueOutcome = 'sent' | 'no-action' | 'no-device';

/** Sounds switched per block and the manual pedalboard. */
export interface StagePresetLink {
  /** Hands the song's block presets to the engine; true once the engine plays them itself. */
  scheduleTimeline(track: Track | null, range: PracticeRange | null): void | Promise<boolean>;
  reset(): void;
  /**
   * Block sounds the page switches itself (the engine does not fire the song's timeline): with
   * `activate` the current block's preset plays, then the upcoming block's is prepared.
   */
  blockSounds?(song: SoundSong, current: number, upcoming: number, activate: boolean): void;
  /** Settles once the preset requests in flight have settled. */
  settled?(): Promise<void>;
}

export interface PadMod {
  id: string;
  name: string;
  cc: number;
}

/**
 * The song a sound is played for, taken when the request is made: the request is bound to it and
 * dropped once it is no longer the one on stage.
 */
export interface SoundSong {
  track: Track;
  /** The song's entry in the set (its index in the view's songs). */
  entryIndex: number;
  /** The engine holds the song, its plan applied: companion requests first claim the manual preset. */
  audio: boolean;
  /** The song is still being loaded: nothing can be bound to it yet. */
  loading: boolean;
  /** The engine's set list chooses the sound: it runs and the performer has not touched the board. */
  setlistOwns: boolean;
  /** False once the song changed or the player moved on (seek, reset): the request is dropped. */
  isCurrent(): boolean;
  /** A failure of this request, shown on the view's status line while the song is current. */
  fail(text: string): void;
}

/** The manual pedalboard's sounds: where a chosen preset and its switches are played. */
export interface StagePedalboardLink {
  /** The switches pinned to the pedalboard that belong to a preset. */
  mods(presetId: string): PadMod[];
  /** Plays the song's chosen preset (its slot in a loaded bank, or sent directly). */
  apply(song: SoundSong, presetId: string, bankIndex: number): void;
  /** A switch of the preset: CC value 127 (on) or 0 (off). */
  control(song: SoundSong, presetId: string, cc: number, on: boolean): void;
  /** The current bank in the companion: loading, and the slots it cannot play. */
  bank(song: SoundSong, bankIndex: number): { loading: boolean; unavailable: readonly number[]; error: string | null };
}

/** The companion application's status, or null when unknown. */
export interface StageCompanionLink {
  status(): AbHostResponse | null;
  /** A launch of the companion is running. */
  launching(): boolean;
  /** Starts the companion unless a launch is running. */
  reconnect(): void;
}

/** The engine's own set-list worker. */
export interface StageSetlistLink {
  /**
   * Hands the songs from `index` on to the engine, which then plays them one after another;
   * false when there is no such worker (the stage plays the set itself). Rejects with the text.
   */
  arm(tracks: readonly Track[], index: number, isCurrent: () => boolean): Promise<boolean>;
  /** Ends the engine's set list (and its group binding), after any hand-over still on its way. */
  cancel(): Promise<void>;
}

/** The shared clock and starts at an instant. */
export interface StageClockLink {
  /** Milliseconds on the local clock breaks and group starts use. */
  now(): number;
  /** Starts the engine at `atMs` (local clock) from `seconds`; true when the start is armed. */
  scheduleStart(atMs: number, seconds: number, isCurrent: () => boolean, play: () => Promise<void>): Promise<boolean>;
}

/** This device in a group: its state, and the master's transports. */
export interface StageGroupLink {
  state(): { status: 'connected' | 'connecting' | 'disconnected'; master: boolean; problem: string | null };
  /** The master announces the song at `position`; false when it could not be sent. */
  sendTransport(track: Track, position: number, playing: boolean): Promise<boolean>;
  /** The device leaves the group's current transport (before a song step of its own). */
  withdraw(): void;
  setReady(ready: boolean): void;
}

export interface StageControllerAction {
  id: string;
  action: string;
  trigger: 'press' | 'release';
}

/** Actions of the MIDI controllers, each delivered once. */
export interface StageControllerLink {
  subscribe(handler: (action: StageControllerAction) => void): () => void;
}

export interface StageLinks {
  controllers: StageControllerLink;
  cues: StageCueLink;
  presets: StagePresetLink;
  companion: StageCompanionLink;
  setlist: StageSetlistLink;
  clock: StageClockLink;
  group: StageGroupLink;
  pedalboard: StagePedalboardLink;
}

const loadedAt = Date.now() - performance.now();

/** A clock that starts the engine itself: a timer plays when the instant comes, if still current. */
export function timerClock(now: () => number): StageClockLink {
  return {
    now,
    scheduleStart(atMs, _seconds, isCurrent, play) {
      setTimeout(() => {
        if (isCurrent()) void play();
      }, Math.max(0, atMs - now()));
      return Promise.resolve(true);
    },
  };
}

// Without the engine's clock the start waits here and plays when its time comes.
export const localClock: StageClockLink = timerClock(() => loadedAt + performance.now());

export const idleStageLinks: StageLinks = {
  controllers: { subscribe: () => () => {} },
  cues: { onLoad() {}, onPlay() {}, restoreAt() {}, due() {}, scheduleTimeline() {}, releaseHeld() {} },
  presets: { scheduleTimeline() {}, reset() {} },
  companion: { status: () => null, launching: () => false, reconnect() {} },
  setlist: { arm: () => Promise.resolve(false), cancel: () => Promise.resolve() },
  clock: localClock,
  group: {
    state: () => ({ status: 'disconnected', master: false, problem: null }),
    sendTransport: () => Promise.resolve(false),
    withdraw() {},
    setReady() {},
  },
  pedalboard: {
    mods: () => [],
    apply() {},
    control() {},
    bank: () => ({ loading: false, unavailable: [], error: null }),
  },
};
