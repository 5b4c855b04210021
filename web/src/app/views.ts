import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import type { EditorSettingsProps } from '../features/editor-settings';
import { About } from '../features/about';
import type { MidiCueEditorProps } from '../features/cue-editor';
import { PedalboardPanel, type PedalboardPanelProps } from '../features/pedalboard';
import type { LibraryProps } from '../features/presets-library';
import type { SettingsProps } from '../features/settings';
import type { PerformViewProps } from '../features/stage';

// Where the views of the frame come from. A view that is not built yet stays null and the
// frame shows no button for it; its module replaces the null (and widens the props it needs).

export interface DialogViewProps {
  onClose: () => void;
}

type LazyView<P> = LazyExoticComponent<ComponentType<P>>;

export interface FrameViews {
  // fetched the first time they are shown
  About: LazyView<DialogViewProps> | null;
  Settings: LazyView<SettingsProps> | null;
  EditorSettings: LazyView<EditorSettingsProps> | null;
  Library: LazyView<LibraryProps> | null;
  PerformView: LazyView<PerformViewProps> | null;
  MidiCueEditor: LazyView<MidiCueEditorProps> | null;
  // part of the main module
  Pedalboard: ComponentType<PedalboardPanelProps> | null;
  TrackEditor: ComponentType<Record<string, never>> | null;
}

export const frameViews: FrameViews = {
  About,
  Settings: lazy(() => import('../features/settings').then((m) => ({ default: m.Settings }))),
  EditorSettings: lazy(() => import('../features/editor-settings').then((m) => ({ default: m.EditorSettings }))),
  Library: lazy(() => import('../features/presets-library').then((m) => ({ default: m.Library }))),
  PerformView: lazy(() => import('../features/stage').then((m) => ({ default: m.PerformView }))),
  MidiCueEditor: lazy(() => import('../features/cue-editor').then((m) => ({ default: m.MidiCueEditor }))),
  Pedalboard: PedalboardPanel,
  TrackEditor: null,
};

export type OverlayName = 'About' | 'Settings' | 'EditorSettings' | 'Library' | 'Pedalboard';
