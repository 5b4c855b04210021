import { getOwn, timeId, type Setlist } from '../model';
import { createMode } from '../modes';
import { currentSetlist, firstTrackOf, nowOf, openTrackIn, textsOf, type EditOptions, type EditorState } from './state';
import { editSetlist, moveById, withProject } from './plumbing';

export function createSetlist(state: EditorState, options: EditOptions = {}): EditorState {
  const texts = textsOf(options);
  const now = nowOf(options);
  const mode = createMode(texts.baseMode, 'mode-' + now.toString(36));
  const setlist: Setlist = {
    id: timeId(
      's',
      state.project.setlists.map((s) => s.id),
      now,
    ),
    name: texts.newSet,
    trackIds: [],
    modes: [mode],
    defaultModeId: mode.id,
  };
  return {
    ...withProject(state, { setlists: [...state.project.setlists, setlist] }),
    setlistId: setlist.id,
    trackId: null,
    blockId: null,
  };
}

export function renameSetlist(state: EditorState, setlistId: string, name: string): EditorState {
  return editSetlist(state, setlistId, (s) => (s.name === name ? s : { ...s, name }));
}

export function openSetlist(state: EditorState, setlistId: string): EditorState {
  const setlist = state.project.setlists.find((s) => s.id === setlistId);
  if (!setlist) return state;
  const first = setlist.trackIds[0];
  const trackId = first !== undefined && getOwn(state.project.tracks, first) ? first : null;
  return openTrackIn({ ...state, setlistId }, trackId);
}

export function reorderSetlists(state: EditorState, draggedId: string, targetId: string): EditorState {
  const setlists = moveById(state.project.setlists, draggedId, targetId);
  return setlists ? withProject(state, { setlists }) : state;
}

export function deleteSetlist(state: EditorState, setlistId: string): EditorState {
  if (!state.project.setlists.some((s) => s.id === setlistId)) return state;
  const wasCurrent = currentSetlist(state)?.id === setlistId;
  const next = withProject(state, { setlists: state.project.setlists.filter((s) => s.id !== setlistId) });
  if (!wasCurrent) return next;
  const first = next.project.setlists[0];
  return openTrackIn({ ...next, setlistId: first?.id ?? null }, firstTrackOf(next.project, first));
}
