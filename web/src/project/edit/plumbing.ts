// How the operations replace one record of the project without touching the others.

import {
  arrayMove,
  getOwn,
  hasOwn,
  setOwn,
  type AudioStem,
  type Block,
  type Project,
  type Setlist,
  type SetlistMode,
  type Track,
} from '../model';
import { isTrackLocked, type EditorState } from './state';

export function withTracks(state: EditorState, change: (tracks: Record<string, Track>) => void): EditorState {
  const tracks: Record<string, Track> = {};
  for (const [k, v] of Object.entries(state.project.tracks)) setOwn(tracks, k, v);
  change(tracks);
  return { ...state, project: { ...state.project, tracks } };
}

export interface TrackEditOptions {
  /** Applies to a locked track too (audio timing found on load, forced perform-view patches). */
  force?: boolean;
}

export function editTrack(
  state: EditorState,
  trackId: string,
  change: (track: Track) => Track,
  options: TrackEditOptions = {},
): EditorState {
  const track = getOwn(state.project.tracks, trackId);
  if (!track || (!options.force && isTrackLocked(state, trackId))) return state;
  const next = change(track);
  if (next === track) return state;
  return withTracks(state, (tracks) => setOwn(tracks, trackId, next));
}

export function editBlock(state: EditorState, trackId: string, blockId: string, change: (block: Block) => Block): EditorState {
  return editTrack(state, trackId, (track) => {
    const i = track.blocks.findIndex((b) => b.id === blockId);
    if (i < 0) return track;
    const next = change(track.blocks[i]);
    if (next === track.blocks[i]) return track;
    const blocks = track.blocks.slice();
    blocks[i] = next;
    return { ...track, blocks };
  });
}

export function editSetlist(state: EditorState, setlistId: string, change: (s: Setlist) => Setlist): EditorState {
  const i = state.project.setlists.findIndex((s) => s.id === setlistId);
  if (i < 0) return state;
  const next = change(state.project.setlists[i]);
  if (next === state.project.setlists[i]) return state;
  const setlists = state.project.setlists.slice();
  setlists[i] = next;
  return { ...state, project: { ...state.project, setlists } };
}

export const withProject = (state: EditorState, patch: Partial<Project>): EditorState => ({
  ...state,
  project: { ...state.project, ...patch },
});

export function withoutOverridesFor(setlist: Setlist, trackId: string): Setlist {
  if (!setlist.modes) return setlist;
  return {
    ...setlist,
    modes: setlist.modes.map((mode) => {
      if (!hasOwn(mode.trackOverrides, trackId)) return mode;
      const trackOverrides: SetlistMode['trackOverrides'] = {};
      for (const [k, v] of Object.entries(mode.trackOverrides)) if (k !== trackId) setOwn(trackOverrides, k, v);
      return { ...mode, trackOverrides };
    }),
  };
}

export function moveById<T extends { id: string }>(list: readonly T[], draggedId: string, targetId: string): T[] | null {
  const from = list.findIndex((x) => x.id === draggedId);
  const to = list.findIndex((x) => x.id === targetId);
  if (from < 0 || to < 0 || from === to) return null;
  return arrayMove(list, from, to);
}

export const sameSig = (a: readonly number[], b: readonly number[]) => a[0] === b[0] && a[1] === b[1];

export function editStems(state: EditorState, trackId: string, change: (stems: AudioStem[]) => AudioStem[]): EditorState {
  return editTrack(state, trackId, (t) => {
    const stems = t.audioStems ?? [];
    const next = change(stems);
    return next.every((s, i) => s === stems[i]) && next.length === stems.length ? t : { ...t, audioStems: next };
  });
}
