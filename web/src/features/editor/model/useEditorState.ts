import { useEffect, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import { useI18n } from '../../../i18n/useI18n';
import {
  loadInitialProject,
  loadLockedTracks,
  loadModeSelections,
  saveLockedTracks,
  saveModeSelections,
} from '../../../persistence';
import { initialEditorState, type EditOptions, type EditorState } from '../../../project';

/** The one editor state of the page, the way to change it, and the texts new records take. */
export interface EditorHandle {
  state: EditorState;
  setState: Dispatch<SetStateAction<EditorState>>;
  editOptions: () => EditOptions;
}

function loadEditorState(): EditorState {
  return initialEditorState(loadInitialProject(), loadModeSelections(), loadLockedTracks());
}

// Writes a stored selection whenever it changes after start.
function useStoredOnChange<T>(value: T, write: (value: T) => void) {
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    write(value);
  }, [value, write]);
}

export function useEditorState(): EditorHandle {
  const { t } = useI18n();
  const [state, setState] = useState<EditorState>(loadEditorState);
  useStoredOnChange(state.modeSelections, saveModeSelections);
  useStoredOnChange(state.lockedTrackIds, saveLockedTracks);
  const editOptions = (): EditOptions => ({
    texts: { untitled: t('untitled'), block: t('block'), newSet: t('newSet'), baseMode: t('baseMode') },
  });
  return { state, setState, editOptions };
}
