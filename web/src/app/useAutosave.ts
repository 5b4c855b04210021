import { useState } from 'react';
import { isDesktopShell, onCloseRequested } from '../lib/core';
import {
  loadAudioSettings,
  type AudioSettings,
  type PlaybackSettings,
  loadMediaFolder,
  loadPlaybackSettings,
  useProjectPersistence,
  type CloseRequestSubscriber,
  type ProjectPersistence,
} from '../persistence';
import type { Project } from '../project';

// The shell closes the window after the handlers unless one keeps it open, so a failed save
// leaves the window (and its save notice) in place.
const subscribeCloseRequest: CloseRequestSubscriber | undefined = isDesktopShell
  ? (save) =>
      onCloseRequested((event) => {
        if (!save()) event.preventDefault();
      })
  : undefined;

export interface StoredSettings {
  audioSettings: AudioSettings;
  setAudioSettings: (settings: AudioSettings) => void;
  playbackSettings: PlaybackSettings;
  setPlaybackSettings: (settings: PlaybackSettings) => void;
  mediaFolder: string;
  setMediaFolder: (folder: string) => void;
}

/** Keeps the project and the settings stored beside it saved; the settings are read once at start
 * and changed by the settings dialogs. */
export function useAutosave(project: Project): ProjectPersistence & StoredSettings {
  // After the project they default from.
  const [audioSettings, setAudioSettings] = useState(() => loadAudioSettings(project));
  const [playbackSettings, setPlaybackSettings] = useState(loadPlaybackSettings);
  const [mediaFolder, setMediaFolder] = useState(loadMediaFolder);
  const persistence = useProjectPersistence({ project, audioSettings, mediaFolder, playbackSettings }, { subscribeCloseRequest });
  return { ...persistence, audioSettings, setAudioSettings, playbackSettings, setPlaybackSettings, mediaFolder, setMediaFolder };
}
