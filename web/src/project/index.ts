// The project layer in one import for the views.
//
// Start of the main view:
//   const project = loadInitialProject();
//   let state = initialEditorState(project, loadModeSelections(), loadLockedTracks());
//   const audio = loadAudioSettings(project), playback = loadPlaybackSettings(), folder = loadMediaFolder();
// Then every edit is `state = someOperation(state, ...)`; keep the project saved with
// useProjectPersistence, and write modeSelections / lockedTrackIds with
// saveModeSelections / saveLockedTracks whenever they change.

export * from './model';
export * from './modes';
export * from './validate';
export * from './migrate';
export * from './storage';
export * from './backup';
export * from './edit';
