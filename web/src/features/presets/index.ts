// Presets: device profiles and preset messages, routes to MIDI ports and companion racks, the
// preset transports and the block preset controller.
export { createMidiOutputs, midiOutputs, type MidiOutputs } from './api/midiOutputs';
export {
  createPresetSenders,
  directPresetTransport,
  presetSenders,
  sendRouteControl,
  songBoundPresetTransport,
  type PresetSenderDeps,
  type PresetSenders,
} from './api/transports';
export {
  makeBlockPresetSpec,
  muteInactiveDestinations,
  muteTargets,
  presetLead,
  presetLeadIndex,
  programMessage,
  type MuteTarget,
} from './model/blockPresets';
export {
  activateBlockPreset,
  createBlockPresetController,
  prepareBlockPreset,
  resetBlockPresetController,
  sendBlockPresetNow,
  silenceOtherDestinations,
} from './model/controller';
export {
  bridgeChoiceOf,
  canAddMidiDestination,
  newMidiDestination,
  savedDestinationName,
  withBridgeChoice,
  withChannel,
  withDeviceProfile,
  withSceneController,
} from './model/destinations';
export { createEditorPresets, enabledMidiPorts, type EditorPresetHost, type EditorPresets } from './model/editorPresets';
export {
  displayedToStoredProgram,
  presetDisplayBase,
  presetDisplayNumber,
  presetProgramRange,
  storedToDisplayedProgram,
} from './model/numbering';
export {
  clampInt,
  DEVICE_PROFILE_TABLE,
  defaultPresetFields,
  getDeviceProfile,
  isMk300,
  messagesFromPresetFields,
  mk300PresetSysEx,
  presetFieldsFromMessages,
} from './model/profiles';
export {
  destinationLabel,
  effectDestinationOf,
  effectsForPreset,
  findReadyMixloftTarget,
  isBridgedToMixloft,
  presetDestinationOf,
  presetRouteOf,
  presetRouteOfPreset,
  routeKey,
  routeThroughMixloft,
} from './model/routes';
export { usePresetLinks, type PresetLinksOptions } from './model/usePresetLinks';
export type * from './model/types';
