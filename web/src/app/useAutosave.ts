import { useState } from 'react';
import { isDesktopShell, onCloseRequested } from '../lib/core';
import {
  loadAudioSettings,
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

/** Keeps the project and the settings stored beside it saved. */
export function useAutosave(project: Project): ProjectPersistence {
  // Settings are read once at start, after the project they default from.
  const [audioSettings] = useState(() => loadAudioSettings(project));
  const [playbackSettings] = useState(loadPlaybackSettings);
  const [mediaFolder] = useState(loadMediaFolder);
  return useProjectPersistence({ project, audioSettings, mediaFolder, playbackSettings }, { subscribeCloseRequest });
}
