// The sound library: presets and modifications in group trees, and the preset picker.
export { Library, type LibraryProps } from './components/Library';
export { Chevron, PresetPicker, displayNumberOf, type PresetPickerProps } from './components/PresetPicker';
export { auditionSpec, createAuditioner, effectSpec, type Auditioner } from './model/audition';
export { groupPath, reorderGroups } from './model/library';
export { pickerTree } from './model/picker';
