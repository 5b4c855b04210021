// Editing operations. The main view holds one EditorState and replaces it with the
// result of these functions; each returns a new state, or the very same state object
// when nothing changes (unknown ids, a locked track, a limit that refuses the edit).
//
//   initialEditorState(project, modeSelections, lockedTrackIds)   at start
//   replaceProject(state, incoming, oldPortName)                  backup restore, cloud, share
//   confirmationFor(state, action)   what to ask before a destructive edit (dictionary keys),
//       or null when the edit is refused without a question. Apply the edit to the state
//       current when the answer arrives: every operation re-checks the lock itself.
//
// Things the views own (audio reloads, preset sending, popovers, waveform caches) are not
// done here. Texts that depend on the interface language come in `EditOptions.texts`.

export {
  DEFAULT_EDIT_TEXTS,
  activeMode,
  currentSetlist,
  currentTrack,
  initialEditorState,
  isTrackLocked,
  replaceProject,
  type EditOptions,
  type EditTexts,
  type EditorState,
  type ModeSelections,
} from './state';
export * from './setlists';
export * from './modes';
export * from './songs';
export * from './blocks';
export * from './stems';
export * from './library';
export * from './confirmations';
