import { getOwn, setOwn, type Setlist } from '../model';
import { createMode, toggleStemInMode } from '../modes';
import {
  activeMode,
  currentSetlist,
  isTrackLocked,
  nowOf,
  type EditOptions,
  type EditorState,
  type ModeSelections,
} from './state';
import { editSetlist, editStems } from './plumbing';

export function selectMode(state: EditorState, setlistId: string, modeId: string): EditorState {
  if (getOwn(state.modeSelections, setlistId) === modeId) return state;
  const modeSelections: ModeSelections = { ...state.modeSelections };
  setOwn(modeSelections, setlistId, modeId);
  return { ...state, modeSelections };
}

export function addMode(state: EditorState, name: string, options: EditOptions = {}): EditorState {
  const setlist = currentSetlist(state);
  if (!setlist || name.trim() === '') return state;
  const modes = setlist.modes ?? [];
  let ms = nowOf(options);
  while (modes.some((m) => m.id === 'mode-' + ms.toString(36))) ms += 1;
  const mode = createMode(name.trim(), 'mode-' + ms.toString(36));
  const next = editSetlist(state, setlist.id, (s) => ({
    ...s,
    modes: [...modes, mode],
    defaultModeId: s.defaultModeId ?? mode.id,
  }));
  return selectMode(next, setlist.id, mode.id);
}

export function deleteMode(state: EditorState): EditorState {
  const setlist = currentSetlist(state);
  const mode = activeMode(state);
  if (!setlist || !mode) return state;
  const modes = (setlist.modes ?? []).filter((m) => m.id !== mode.id);
  const next = editSetlist(state, setlist.id, (s) => {
    const out: Setlist = { ...s, modes };
    if (s.defaultModeId === mode.id) {
      if (modes[0]) out.defaultModeId = modes[0].id;
      else delete out.defaultModeId;
    }
    return out;
  });
  return selectMode(next, setlist.id, modes[0]?.id ?? '');
}

/** Switches a stem: into the active mode when the current set list lists the track, else on the stem. */
export function setStemEnabled(state: EditorState, trackId: string, stemId: string, on: boolean): EditorState {
  const track = getOwn(state.project.tracks, trackId);
  if (!track || isTrackLocked(state, trackId) || !track.audioStems?.some((s) => s.id === stemId)) return state;
  const setlist = currentSetlist(state);
  const mode = activeMode(state);
  if (setlist && mode && setlist.trackIds.includes(trackId)) {
    return editSetlist(state, setlist.id, (s) => ({
      ...s,
      modes: (s.modes ?? []).map((m) => (m.id === mode.id ? toggleStemInMode(m, trackId, stemId, on) : m)),
    }));
  }
  return editStems(state, trackId, (stems) =>
    stems.map((s) => (s.id === stemId && s.enabled !== on ? { ...s, enabled: on } : s)),
  );
}
