// What playback asks of the MIDI, preset, controller, companion and group parts of the front
// end: one small port each, given by the frame.

import type { AbHostResponse } from '../../../lib/core';
import type { Block, Track } from '../../../project';

/** Sound presets switched per block. */
export interface BlockPresetLink {
  sendNow(track: Track, block: Block): void;
  prepare(track: Track, block: Block): void;
  /** Resolves true once the block's preset is active. */
  activate(track: Track, block: Block): Promise<boolean>;
  /** Drops a prepared preset; later answers of older requests are ignored. */
  reset(): void;
}

/** What a controller's manual cue action came to: sent, no cue of the song answers it, or its device is off. */
export type ManualOutcome = 'sent' | 'no-action' | 'no-device';

/** MIDI-script cues of a song. */
export interface CueLink {
  restoreAt(track: Track, at: number): Promise<void>;
  inWindow(track: Track, from: number, to: number): Promise<void>;
  afterJump(track: Track, from: number, to: number): Promise<void>;
  onLoad(track: Track): Promise<void>;
  /** A controller's "song-pedal:" or "midi-cue:" action. */
  manual(track: Track, action: string, trigger: 'press' | 'release'): Promise<ManualOutcome>;
  /** Held and toggled manual cues let go. */
  releaseHeld(): Promise<void>;
}

/** MIDI output ports of the enabled destinations. */
export interface MidiPortLink {
  syncOutputs(reopen: boolean): Promise<void>;
}

export interface ControllerAction {
  id: string;
  action: string;
  trigger: 'press' | 'release';
}

/** Actions of the MIDI controllers, each delivered once. */
export interface ControllerLink {
  subscribe(handler: (action: ControllerAction) => void): () => void;
}

/** The companion application's last status, or null when unknown. */
export interface CompanionLink {
  status(): AbHostResponse | null;
}

/** This device's readiness in a group. */
export interface GroupLink {
  setReady(ready: boolean): void;
}

export interface PlaybackPorts {
  presets: BlockPresetLink;
  cues: CueLink;
  midiPorts: MidiPortLink;
  controllers: ControllerLink;
  companion: CompanionLink;
  group: GroupLink;
}

/** Outputs are applied again when the companion restarts or changes its audio format. */
export function companionRefreshKey(status: AbHostResponse | null, outputMode: 'direct' | 'mixloft'): string {
  if (outputMode !== 'mixloft') return '';
  return [status?.instanceId ?? '', status?.audioReady ?? false, status?.sampleRate ?? 0, status?.blockSize ?? 0].join(':');
}
