// The devices tab of the settings dialog: MIDI destinations, their test, and the companion.
export { DeviceSetup, type DeviceSetupProps } from './components/DeviceSetup';
export { deviceTabTitle } from './components/texts';
export { useCompanionOpen } from './model/useCompanionOpen';
