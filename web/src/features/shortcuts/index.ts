export { KeyboardShortcutsPane } from './components/KeyboardShortcutsPane';
export { editorShortcut, type EditorKeyContext } from './model/editorKeys';
export {
  DEFAULT_SHORTCUTS,
  SHORTCUT_ACTIONS,
  formatShortcut,
  loadShortcuts,
  saveShortcuts,
  shortcutAriaKeys,
  withShortcutHint,
  type ShortcutAction,
  type ShortcutBindings,
} from './model/shortcuts';
export { UI_SCALES, UI_SCALE_LABELS, applyUiScale, loadUiScale, type UiScale } from './model/uiScale';
export { useUiScale } from './model/useUiScale';
export { useGlobalKeys } from './model/useGlobalKeys';
export { changeUiScale, setShortcutBindings, useCurrentUiScale, useShortcutBindings } from './model/currentSettings';
