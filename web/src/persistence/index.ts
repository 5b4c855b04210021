// What the front end keeps: the web view's local storage and backup files on disk.
//
// Start of the main view:
//   const { project, problem } = openStoredProject();   // problem: the stored text could not be read
//   let state = initialEditorState(project, loadModeSelections(), loadLockedTracks());
//   const audio = loadAudioSettings(project), playback = loadPlaybackSettings(), folder = loadMediaFolder();
// Then keep the project saved with useProjectPersistence, and write modeSelections /
// lockedTrackIds with saveModeSelections / saveLockedTracks whenever they change.

export * from './storage';
export * from './useProjectPersistence';
export * from './backupFiles';
