import type { AbHostResponse, MidiPortStatus } from '../../../lib/core';
import type { AudioSettings } from '../../../persistence/storage';
import type { PresetDestination } from '../../../project/model';

/** The devices tab of the settings dialog: MIDI destinations, their test, and the companion. */
export interface DeviceSetupProps {
  presetDestinations: readonly PresetDestination[];
  onPresetDestinationsChange: (destinations: PresetDestination[]) => void;
  /** The MIDI output ports the dialog listed. */
  midiOutputPorts: readonly string[];
  /** Lists the output ports again (the dialog keeps the list). */
  relistMidiOutputPorts: () => Promise<void>;
  /** Statuses of the output ports in use, from the frame's last synchronisation. */
  midiStatuses: readonly MidiPortStatus[];
  /** Synchronises the output ports of the enabled MIDI destinations. */
  onSyncMidi: (destinations: readonly PresetDestination[], reopen: boolean) => Promise<MidiPortStatus[]>;
  audio: AudioSettings;
  onAudioChange: (audio: AudioSettings) => void;
  mixloftStatus: AbHostResponse | null;
  mixloftLaunching: boolean;
}

export function DeviceSetup(_props: DeviceSetupProps) {
  return null;
}
