// The editor's state, the language texts its operations take, and where it stands.

import { getOwn, type Project, type Setlist, type SetlistMode, type Track } from '../model';
import { migrateProject } from '../migrate';
import { resolveMode } from '../modes';

/** Set-list id -> selected mode id ("" = none). */
export type ModeSelections = Record<string, string>;

export interface EditorState {
  project: Project;
  /** Current set list; when it names none, the first set list is the current one. */
  setlistId: string | null;
  trackId: string | null;
  blockId: string | null;
  /** Stored: set-list id -> selected mode id. */
  modeSelections: ModeSelections;
  /** Stored: ids of locked tracks. */
  lockedTrackIds: string[];
  /** Stem shown in the waveform, per track. */
  waveformStems: Record<string, string>;
}

export interface EditTexts {
  untitled: string;
  block: string;
  newSet: string;
  baseMode: string;
}

export const DEFAULT_EDIT_TEXTS: Readonly<EditTexts> = Object.freeze({
  untitled: 'Без названия',
  block: 'Блок',
  newSet: 'Новый сет',
  baseMode: 'Базовые настройки',
});

export interface EditOptions {
  /** Clock for new ids (milliseconds since 1970). */
  now?: number;
  texts?: Partial<EditTexts>;
}

export const textsOf = (o: EditOptions = {}): EditTexts => ({ ...DEFAULT_EDIT_TEXTS, ...o.texts });
export const nowOf = (o: EditOptions = {}) => o.now ?? Date.now();

// ---------------------------------------------------------------- selection helpers

export function currentSetlist(state: EditorState): Setlist | undefined {
  const lists = state.project.setlists;
  return lists.find((s) => s.id === state.setlistId) ?? lists[0];
}

export function currentTrack(state: EditorState): Track | undefined {
  return state.trackId === null ? undefined : getOwn(state.project.tracks, state.trackId);
}

export function activeMode(state: EditorState): SetlistMode | undefined {
  const setlist = currentSetlist(state);
  return setlist ? resolveMode(setlist, getOwn(state.modeSelections, setlist.id)) : undefined;
}

export function isTrackLocked(state: EditorState, trackId: string): boolean {
  return state.lockedTrackIds.includes(trackId);
}

export function firstTrackOf(project: Project, setlist: Setlist | undefined): string | null {
  return setlist?.trackIds.find((id) => getOwn(project.tracks, id) !== undefined) ?? null;
}

export function firstBlockOf(project: Project, trackId: string | null): string | null {
  return (trackId === null ? undefined : getOwn(project.tracks, trackId))?.blocks[0]?.id ?? null;
}

export function openTrackIn(state: EditorState, trackId: string | null): EditorState {
  return { ...state, trackId, blockId: firstBlockOf(state.project, trackId) };
}

export function initialEditorState(
  project: Project,
  modeSelections: ModeSelections = {},
  lockedTrackIds: string[] = [],
): EditorState {
  const setlist = project.setlists[0];
  const trackId = firstTrackOf(project, setlist);
  return {
    project,
    setlistId: setlist?.id ?? null,
    trackId,
    blockId: firstBlockOf(project, trackId),
    modeSelections,
    lockedTrackIds,
    waveformStems: {},
  };
}

export function replaceProject(state: EditorState, incoming: Project | Record<string, unknown>, oldPortName = ''): EditorState {
  const fresh = initialEditorState(migrateProject(incoming, oldPortName), state.modeSelections, state.lockedTrackIds);
  return fresh;
}
