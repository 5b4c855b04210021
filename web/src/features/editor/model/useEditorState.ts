import { useEffect, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import { useI18n } from '../../../i18n/useI18n';
import {
  loadLockedTracks,
  loadModeSelections,
  openStoredProject,
  saveLockedTracks,
  saveModeSelections,
  type StoredProjectProblem,
} from '../../../persistence';
import { initialEditorState, type EditOptions, type EditorState } from '../../../project';

/** The one editor state of the page, the way to change it, and the texts new records take. */
export interface EditorHandle {
  state: EditorState;
  setState: Dispatch<SetStateAction<EditorState>>;
  editOptions: () => EditOptions;
  /** The stored project could not be read at start; what was opened instead. Null once dismissed. */
  startupProblem: StoredProjectProblem | null;
  dismissStartupProblem: () => void;
}

interface Start {
  state: EditorState;
  problem: StoredProjectProblem | null;
}

function loadEditorState(): Start {
  const { project, problem } = openStoredProject();
  return { state: initialEditorState(project, loadModeSelections(), loadLockedTracks()), problem };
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
  const [start] = useState(loadEditorState);
  const [state, setState] = useState<EditorState>(start.state);
  const [startupProblem, setStartupProblem] = useState(start.problem);
  useStoredOnChange(state.modeSelections, saveModeSelections);
  useStoredOnChange(state.lockedTrackIds, saveLockedTracks);
  const editOptions = (): EditOptions => ({
    texts: { untitled: t('untitled'), block: t('block'), newSet: t('newSet'), baseMode: t('baseMode') },
  });
  return { state, setState, editOptions, startupProblem, dismissStartupProblem: () => setStartupProblem(null) };
}
