// The settings dialog: devices, pedals, shortcuts, sound, application and data, each editing a
// record the frame holds and stores.
export { Settings, SETTINGS_TABS, type SettingsProps, type SettingsTab } from './components/Settings';
export { applyPreparedStems, prepareLibrary, type LibraryFiles } from './model/library';
