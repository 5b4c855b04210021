// The click and editing habits dialog, fetched the first time it opens; the click volume slider
// is shared with the perform view's settings.
export { EditorSettings, MetroVolumeControl, type EditorSettingsProps } from './components/EditorSettings';
