// What the track editor hands the cue editor.

import type { Effect, MidiCue, Preset, PresetDestination, PresetGroup, Track } from '../../../project';

export interface SongPedalChoice {
  id: string;
  label: string;
  ready: boolean;
  supportsRelease: boolean;
}

export interface MidiCueEditorProps {
  track: Track;
  locked: boolean;
  destinations: PresetDestination[];
  presets: Preset[];
  presetGroups: PresetGroup[];
  playhead: number;
  playing: boolean;
  snapToBeats: boolean;
  /** The first stem's peaks (0..1) and where that stem starts. */
  peaks?: readonly number[];
  peaksOffsetSec?: number;
  songPedals: SongPedalChoice[];
  /** Modifications with the id of their destination. */
  effects: (Effect & { destinationId: string | null })[];
  onChange: (cues: MidiCue[]) => void;
  onTest: (cue: MidiCue) => Promise<void>;
}
