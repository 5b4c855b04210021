// What the stage player tells the rest of the front end, and the few answers it waits for. Each
// feature that acts on the stage (cues, block presets, the pedalboard, the engine's set list, later
// the group) subscribes to the events it needs; app/ composes the subscribers.

import type { Track } from '../../../project';
import type { SetlistSongInput } from '../../../lib/core';
import type { ManualOutcome } from '../../playback';
import type { BoardChoice } from '../model/manualBoard';
import type { PracticeRange } from '../model/practice';
import type { Timer } from './timing';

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

/** The engine's song records as this device builds them. */
export interface SongRecords {
  /** The records of `tracks` in order, the first with the stage pedalboard's choice when `board`; throws the text of a song that cannot be built. */
  build(tracks: readonly Track[], board: boolean): SetlistSongInput[];
  /** Some song needs the companion (a companion route or a pedalboard bank). */
  needsCompanion(songs: readonly SetlistSongInput[]): boolean;
  companionAudioReady: boolean;
}

/** Events: told, nothing answered. */
export interface StageEvents {
  /** A song's change began: its load cues go out; cues still queued for the one before are dropped. */
  songLoading: { track: Track };
  /** The page starts the song: its play cues go out unless `by` the engine. */
  played: { track: Track; by: Timer };
  /** The position jumped: the cues in force there are sent again (the play cues only when `by` the page). */
  jumped: { track: Track; at: number; by: Timer };
  /** The page's own clock ran from `from` to `to` and fires the cues: timeline cues due in between go out. */
  advanced: { track: Track; from: number; to: number };
  /** Held manual cues let go. */
  released: Record<string, never>;
  /** Prepared and pending block presets are dropped. */
  soundsReset: Record<string, never>;
  /** The page switches the song's block sounds: with `activate` the current block plays, then the upcoming one is prepared. */
  blockSounds: { song: SoundSong; current: number; upcoming: number; activate: boolean };
  /** The board's preset is played (its slot in a loaded bank, or sent directly). */
  boardPreset: { song: SoundSong; presetId: string; bankIndex: number };
  /** A switch of the board's preset: CC value 127 (on) or 0 (off). */
  boardSwitch: { song: SoundSong; presetId: string; cc: number; on: boolean };
}

/** Requests: each subscriber may answer; the player waits for all of them. */
export interface StageRequests {
  /** The song's cue and preset timelines go to the engine (none when `track` is null); what it took on. */
  timelines: {
    payload: { track: Track | null; range: PracticeRange | null };
    answer: { enginePresets?: boolean; engineCues?: boolean } | void;
  };
  /** Sends and requests in flight have settled. */
  settled: { payload: Record<string, never>; answer: void };
  /** The songs from `index` on go to the engine's set list; true once it plays them. Rejects with the text. */
  handOver: {
    payload: { tracks: readonly Track[]; index: number; isCurrent: () => boolean; board: () => BoardChoice | null };
    answer: boolean;
  };
  /** How the engine's song records are built, with the stems of `tracks` resolved. */
  songRecords: {
    payload: { tracks: readonly Track[]; board: BoardChoice };
    answer: SongRecords;
  };
  /** The engine's set list ends, after any hand-over still on its way. */
  takeBack: { payload: Record<string, never>; answer: void };
  /** A controller's "midi-cue:" or "song-pedal:" action on the song's manual cues. */
  manualCue: { payload: { track: Track; action: string; trigger: 'press' | 'release' }; answer: ManualOutcome };
}

type Handler<P, R> = (payload: P) => R;

/** The player's one line to its subscribers. */
export class StageBus {
  private readonly events = new Map<string, Set<Handler<never, unknown>>>();
  private readonly requests = new Map<string, Set<Handler<never, unknown>>>();

  on<K extends keyof StageEvents>(name: K, handler: Handler<StageEvents[K], void>): () => void {
    return this.add(this.events, name, handler);
  }

  answer<K extends keyof StageRequests>(
    name: K,
    handler: Handler<StageRequests[K]['payload'], StageRequests[K]['answer'] | Promise<StageRequests[K]['answer']>>,
  ): () => void {
    return this.add(this.requests, name, handler);
  }

  emit<K extends keyof StageEvents>(name: K, payload: StageEvents[K]): void {
    for (const handler of [...(this.events.get(name) ?? [])]) (handler as Handler<StageEvents[K], void>)(payload);
  }

  /** Every subscriber's answer, in subscription order; rejects with the first failure. */
  ask<K extends keyof StageRequests>(name: K, payload: StageRequests[K]['payload']): Promise<StageRequests[K]['answer'][]> {
    const handlers = [...(this.requests.get(name) ?? [])] as Handler<StageRequests[K]['payload'], unknown>[];
    // Called at once, in order, like a direct call; a handler that throws rejects the answer.
    const answers = handlers.map((h) => {
      try {
        return h(payload);
      } catch (error) {
        return Promise.reject(error);
      }
    });
    return Promise.all(answers) as Promise<StageRequests[K]['answer'][]>;
  }

  private add(table: Map<string, Set<Handler<never, unknown>>>, name: string, handler: Handler<never, unknown>) {
    const set = table.get(name) ?? new Set();
    table.set(name, set);
    set.add(handler);
    return () => void set.delete(handler);
  }
}
