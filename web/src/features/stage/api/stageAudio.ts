// What the stage player asks of the audio engine and of song loading. The playback feature's
// audio client has these members; the stage takes them through this interface so that its
// model is tested against a recording fake.

import type { AudioStatus } from '../../../lib/core';
import type { Track } from '../../../project';
import type { PracticeRange } from '../model/practice';

export interface StageAudio {
  readonly hasNativeCore: boolean;
  playAudio(): Promise<void>;
  pauseAudio(): Promise<void>;
  seekAudio(seconds: number): Promise<void>;
  setAudioOffset(ms: number): Promise<void>;
  setPlaybackRate(rate: number): Promise<void>;
  setAudioVolumes(backing?: number, metro?: number): Promise<void>;
  setBackingVolume(volume: unknown): Promise<void>;
  setMetronome(bpm: number, beats: number, phaseSeconds: number): Promise<void>;
  setMetronomeEnabled(on: boolean): Promise<void>;
  readAudioStatus(): Promise<AudioStatus | null>;
  cancelScheduledStart(): Promise<unknown>;
}

/** Song loading and the plan a loaded song plays by. */
export interface StageLoader {
  /** The song's length once its audio (or its click alone) is on the engine; null when it is not. */
  load(track: Track): Promise<number | null>;
  /** The length of a song never loaded here, found by loading it in place of what the engine holds. */
  measure(track: Track): Promise<number | null>;
  /** Warms the engine's cache for the next song; a failure is the text to show. */
  prefetch(track: Track): Promise<void>;
  /** Sends the song's plan, cut to the practice range when one is active. */
  applyPlan(track: Track, range: PracticeRange | null): Promise<void>;
}
