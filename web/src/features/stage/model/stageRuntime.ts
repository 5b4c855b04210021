// The stage player's shared state: what it shows (`PlayerState`) and what it keeps to itself while
// a song plays, read and written by the player and its parts (the song change, the engine's set
// list, the engine follower, the board). Each asynchronous step takes the operation generation and
// ends silently once it moved.

import type { AudioStatus } from '../../../lib/core';
import { isFiniteNumber, trackTiming, type Project, type Track } from '../../../project';
import type { StageAudio, StageLoader } from '../api/stageAudio';
import { localAuthority, type StageAuthority } from '../core/authority';
import { StageBus, type SoundSong, type StageEvents } from '../core/events';
import { cuesBy, type Timer, type TimingView } from '../core/timing';
import type { BoardChoice } from './manualBoard';
import type { PracticeRange } from './practice';

export type AudioMode = 'loading' | 'audio' | 'virtual';

export interface StageBreak {
  until: number;
  nextTrackId: string;
  countdown: number;
}

export interface PlayerState {
  index: number;
  position: number;
  playing: boolean;
  autoAdvance: boolean;
  metronomeOn: boolean;
  mode: AudioMode;
  loading: boolean;
  readyTrackId: string | null;
  pause: StageBreak | null;
  countingIn: boolean;
  message: string | null;
  /** Why the group's song does not play on this computer (its link lost or just restored), or null. */
  halted: string | null;
  rateBusy: boolean;
  resetting: boolean;
  board: BoardChoice;
}

export interface PlayerTexts {
  trackPause: string;
  endReached: string;
  audioFolder: string;
  pedalboardPreparing: string;
  midiSongActionUnavailable: string;
  midiSongDeviceUnavailable: string;
  groupReconnecting: string;
}

/** The shared clock and starts at an instant. */
export interface StageClock {
  /** Milliseconds on the local clock breaks and group starts use. */
  now(): number;
  /** Starts the engine at `atMs` (local clock) from `seconds`; true when the start is armed. */
  scheduleStart(atMs: number, seconds: number, isCurrent: () => boolean, play: () => Promise<void>): Promise<boolean>;
}

/** The engine plays the group's queue: which song of the view a status names, and where the set ends. */
export interface GroupSetlistFollow {
  /** The view's song the engine plays per this status, or -1 when the status is not of this set list. */
  songOf(status: AudioStatus): number;
  /** The status's entry is the queue's last, or the queue does not move on by itself. */
  atEnd(status: AudioStatus): boolean;
  /** The set list reported a new error: this device is no longer ready. */
  failed(): void;
}

export interface PadMod {
  id: string;
  name: string;
  cc: number;
}

/** What the board asks of the pedalboard's sounds: the switches of a preset and the bank the companion holds. */
export interface StageBoardPort {
  mods(presetId: string): PadMod[];
  bank(song: SoundSong, bankIndex: number): { loading: boolean; unavailable: readonly number[]; error: string | null };
}

export interface PlayerOptions {
  audio: StageAudio;
  loader: StageLoader;
  texts: PlayerTexts;
  tracks: readonly Track[];
  startIndex: number;
  metronomeOn: boolean;
  /** The project the manual pedalboard's banks and presets come from. */
  project: Project;
  /** Subscribers hear the player here; made by the caller so they are in place before it starts. */
  bus?: StageBus;
  clock?: StageClock;
  authority?: StageAuthority;
  board?: StageBoardPort;
  onPatchTrack?: (trackId: string, patch: Partial<Track>) => void;
  /** A song's audio length measured on load, for the project (locked songs included). */
  onAudioDuration?: (trackId: string, seconds: number) => void;
}

const loadedAt = Date.now() - performance.now();

/** A clock that starts the engine itself: a timer plays when the instant comes, if still current. */
export function timerClock(now: () => number): StageClock {
  return {
    now,
    scheduleStart(atMs, _seconds, isCurrent, play) {
      setTimeout(
        () => {
          if (isCurrent()) void play();
        },
        Math.max(0, atMs - now()),
      );
      return Promise.resolve(true);
    },
  };
}

// Without the engine's clock the start waits here and plays when its time comes.
export const localClock: StageClock = timerClock(() => loadedAt + performance.now());

const noBoard: StageBoardPort = { mods: () => [], bank: () => ({ loading: false, unavailable: [], error: null }) };

export const rateOf = (track: Track) => (isFiniteNumber(track.playbackRate) ? track.playbackRate : 1);
export const hasBacking = (track: Track) => track.hasBacking && (track.audioStems?.length ?? 0) > 0;

/** The same songs; the project catching up with lengths measured on stage changes nothing the engine holds. */
export const sameSongs = (a: readonly Track[], b: readonly Track[]) =>
  a.length === b.length && a.every((t, i) => t === b[i] || JSON.stringify(t) === JSON.stringify(b[i]));

export class StageRuntime {
  s: PlayerState;
  tracks: readonly Track[];
  project: Project;
  readonly o: PlayerOptions;
  readonly desktop: boolean;
  readonly bus: StageBus;
  readonly clock: StageClock;
  readonly authority: StageAuthority;
  readonly boardPort: StageBoardPort;
  private readonly listeners = new Set<() => void>();

  generation = 0;
  loadedId: string | null = null;
  nativelyDriven = false;
  scheduledAccepted = false;
  engineEnd: number | null = null;
  endHandling = false;
  seeking = false;
  polling = false;
  countInTimer: ReturnType<typeof setTimeout> | null = null;
  warning: string | null = null;
  engineProblem = false;
  outputRevision: number | null = null;
  range: PracticeRange | null = null;
  audioProblemTrackId: string | null = null;
  closed = false;
  breakEndedOnTime: StageBreak | null = null;
  // The engine's set list: armed from the moment it is being handed over until it is ended.
  armed = false;
  setlistGeneration = 0;
  lastSentIndex = -1;
  setlistError: string | null = null;
  // Set while the armed set list is the group's queue rather than this view's own set.
  groupSetlist: GroupSetlistFollow | null = null;
  // The performer touched the pedalboard in this song (the set list no longer chooses its sound).
  boardTouched = false;
  preparing = false;
  // The block sounds the page switched itself: the block last played and the one last prepared.
  soundPlayed: string | null = null;
  soundPrepared: string | null = null;
  // The engine applies the song's block presets itself.
  enginePresets = false;
  timelinesPending = 0;
  // The song whose cue timeline the engine holds, and the latest timelines request (older answers are stale).
  engineCuesTrackId: string | null = null;
  timelinesRequest = 0;
  // Songs whose audio length could not be measured in this opening (their files do not load).
  readonly unmeasurable = new Set<string>();

  constructor(options: PlayerOptions, initial: PlayerState) {
    this.o = options;
    this.desktop = options.audio.hasNativeCore;
    this.tracks = options.tracks;
    this.project = options.project;
    this.bus = options.bus ?? new StageBus();
    this.clock = options.clock ?? localClock;
    this.authority = options.authority ?? localAuthority;
    this.boardPort = options.board ?? noBoard;
    this.s = initial;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  set(patch: Partial<PlayerState>): void {
    this.s = { ...this.s, ...patch };
    for (const listener of this.listeners) listener();
  }

  emit<K extends keyof StageEvents>(name: K, payload: StageEvents[K]): void {
    this.bus.emit(name, payload);
  }

  get track(): Track {
    return this.tracks[this.s.index];
  }

  firstStart(track = this.track): number {
    return trackTiming(track).starts[0] ?? 0;
  }

  get audioMode(): boolean {
    return this.desktop && this.s.mode === 'audio';
  }

  current(generation: number): boolean {
    return !this.closed && generation === this.generation;
  }

  get timing(): TimingView {
    return {
      armed: this.armed,
      audio: this.audioMode,
      enginePresets: this.enginePresets,
      timelinesPending: this.timelinesPending > 0,
      engineCues: this.engineCuesTrackId !== null && this.engineCuesTrackId === this.track?.id,
    };
  }

  /** Who fires the current song's play and timeline cues; the cue events carry it. */
  get cues(): Timer {
    return cuesBy(this.timing);
  }

  /** The engine's set list fires this song's cues from now on. */
  engineFires(track: Track): void {
    this.engineCuesTrackId = track.id;
  }

  /** Desktop, auto-advance on, no practice range and no group: the engine's set list plays the set. */
  get localSetlistMode(): boolean {
    return this.desktop && this.s.autoAdvance && !this.range && this.authority.role() === 'local';
  }

  releaseHeld(): void {
    this.emit('released', {});
  }

  resetSounds(): void {
    this.emit('soundsReset', {});
  }
}
