// MIDI controllers: the stored mappings, the input events turned into controller commands, and
// the pedals tab where buttons are learned.
export {
  ControllerSetup,
  controllerTabTitle,
  type ControllerSetupProps,
  type LegacyCueChoice,
} from './components/ControllerSetup';
export {
  legacyCueChoices,
  loadControllerProfiles,
  mappingConflicts,
  songPedals,
  type ControllerCommand,
  type MidiControllerProfile,
  type SongPedal,
} from './model/controllers';
export { useMidiControllers, type ControllerLink, type MidiControllers } from './model/useMidiControllers';
