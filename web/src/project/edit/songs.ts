import {
  arrayMove,
  clamp,
  getOwn,
  isFiniteNumber,
  setOwn,
  timeId,
  type Block,
  type PresetControlMode,
  type Track,
  type TrackMetadata,
} from '../model';
import { projectBanks, trackDefaultBpm, trackDefaultSig } from '../migrate';
import {
  currentSetlist,
  firstTrackOf,
  isTrackLocked,
  nowOf,
  openTrackIn,
  textsOf,
  type EditOptions,
  type EditorState,
} from './state';
import { editSetlist, editTrack, sameSig, withProject, withTracks, withoutOverridesFor, type TrackEditOptions } from './plumbing';

export function newTrack(state: EditorState, options: EditOptions = {}): EditorState {
  const texts = textsOf(options);
  const now = nowOf(options);
  const id = timeId('t', Object.keys(state.project.tracks), now);
  const firstBlock: Block = {
    id: 'b' + now,
    name: `${texts.block} 1`,
    bars: 8,
    bpm: 120,
    sig: [4, 4],
    presetId: null,
    presetLeadSec: 0,
    overrides: {},
    mutedStemIds: [],
  };
  const track: Track = {
    id,
    title: texts.untitled,
    hasBacking: false,
    audioStems: [],
    playbackRate: 1,
    defaultBpm: 120,
    defaultSig: [4, 4],
    breakAfterSec: 0,
    blocks: [firstBlock],
  };
  let next = withTracks(state, (tracks) => setOwn(tracks, id, track));
  const setlist = currentSetlist(next);
  if (setlist) next = editSetlist(next, setlist.id, (s) => ({ ...s, trackIds: [...s.trackIds, id] }));
  return { ...next, trackId: id, blockId: firstBlock.id };
}

export function addExistingTrack(state: EditorState, trackId: string): EditorState {
  const setlist = currentSetlist(state);
  if (!setlist || !getOwn(state.project.tracks, trackId) || setlist.trackIds.includes(trackId)) return state;
  const next = editSetlist(state, setlist.id, (s) => ({ ...s, trackIds: [...s.trackIds, trackId] }));
  return openTrackIn(next, trackId);
}

export function openTrack(state: EditorState, trackId: string): EditorState {
  return openTrackIn(state, getOwn(state.project.tracks, trackId) ? trackId : null);
}

export function reorderSetlistTracks(state: EditorState, draggedId: string, targetId: string): EditorState {
  const setlist = currentSetlist(state);
  if (!setlist) return state;
  const from = setlist.trackIds.indexOf(draggedId);
  const to = setlist.trackIds.indexOf(targetId);
  if (from < 0 || to < 0 || from === to) return state;
  return editSetlist(state, setlist.id, (s) => ({ ...s, trackIds: arrayMove(s.trackIds, from, to) }));
}

export function removeFromSetlist(state: EditorState, trackId: string): EditorState {
  const setlist = currentSetlist(state);
  if (!setlist || !setlist.trackIds.includes(trackId)) return state;
  const next = editSetlist(state, setlist.id, (s) =>
    withoutOverridesFor({ ...s, trackIds: s.trackIds.filter((id) => id !== trackId) }, trackId),
  );
  return state.trackId === trackId ? openTrackIn(next, firstTrackOf(next.project, currentSetlist(next))) : next;
}

export function deleteTrackEverywhere(state: EditorState, trackId: string): EditorState {
  if (!getOwn(state.project.tracks, trackId) || isTrackLocked(state, trackId)) return state;
  let next = withTracks(state, (tracks) => delete tracks[trackId]);
  next = withProject(next, {
    setlists: next.project.setlists.map((s) =>
      withoutOverridesFor({ ...s, trackIds: s.trackIds.filter((id) => id !== trackId) }, trackId),
    ),
  });
  const waveformStems = { ...next.waveformStems };
  delete waveformStems[trackId];
  next = { ...next, waveformStems };
  return state.trackId === trackId ? openTrackIn(next, firstTrackOf(next.project, currentSetlist(next))) : next;
}

export function setTrackLocked(state: EditorState, trackId: string, locked: boolean): EditorState {
  if (isTrackLocked(state, trackId) === locked) return state;
  const lockedTrackIds = locked ? [...state.lockedTrackIds, trackId] : state.lockedTrackIds.filter((id) => id !== trackId);
  return { ...state, lockedTrackIds };
}

// ---------------------------------------------------------------- track fields

/** Plain field changes (title, count-in, offset, volume, cues, start bank, audio timing...). */
export function updateTrack(
  state: EditorState,
  trackId: string,
  patch: Partial<Omit<Track, 'id'>>,
  options: TrackEditOptions = {},
): EditorState {
  return editTrack(state, trackId, (t) => ({ ...t, ...patch }), options);
}

export function setTrackTempo(state: EditorState, trackId: string, bpm: number): EditorState {
  if (!isFiniteNumber(bpm) || bpm <= 0) return state;
  return editTrack(state, trackId, (t) => {
    const old = trackDefaultBpm(t);
    return { ...t, defaultBpm: bpm, blocks: t.blocks.map((b) => (b.bpm === old ? { ...b, bpm } : b)) };
  });
}

export function setTrackMeter(state: EditorState, trackId: string, sig: [number, number]): EditorState {
  return editTrack(state, trackId, (t) => {
    const old = trackDefaultSig(t);
    return {
      ...t,
      defaultSig: [sig[0], sig[1]],
      blocks: t.blocks.map((b) => (sameSig(b.sig, old) ? { ...b, sig: [sig[0], sig[1]] } : b)),
    };
  });
}

export const SUMMARY_MAX_LENGTH = 100;

export function setTrackMetadata(state: EditorState, trackId: string, patch: TrackMetadata): EditorState {
  const clean: TrackMetadata = { ...patch };
  if (clean.summary !== undefined) clean.summary = clean.summary.slice(0, SUMMARY_MAX_LENGTH);
  return editTrack(state, trackId, (t) => ({ ...t, metadata: { ...t.metadata, ...clean } }));
}

export function setPlaybackRate(state: EditorState, trackId: string, rate: number, options: TrackEditOptions = {}): EditorState {
  if (!isFiniteNumber(rate)) return state;
  const value = clamp(Math.round(rate * 100) / 100, 0.5, 1.25);
  return editTrack(state, trackId, (t) => (t.playbackRate === value ? t : { ...t, playbackRate: value }), options);
}

/** Typed or stepped pause after the song: whole seconds 0..600, 0 for anything unreadable. */
export function setBreakAfter(state: EditorState, trackId: string, value: number | string): EditorState {
  const n = typeof value === 'string' ? (value.trim() === '' ? NaN : Number(value)) : value;
  const seconds = isFiniteNumber(n) ? clamp(Math.round(n), 0, 600) : 0;
  return editTrack(state, trackId, (t) => (t.breakAfterSec === seconds ? t : { ...t, breakAfterSec: seconds }));
}

export function toggleTrackLoop(state: EditorState, trackId: string): EditorState {
  return editTrack(state, trackId, (t) => ({ ...t, loop: !t.loop }));
}

export function setPresetControlMode(
  state: EditorState,
  trackId: string,
  mode: PresetControlMode,
  options: TrackEditOptions = {},
): EditorState {
  return editTrack(
    state,
    trackId,
    (t) => {
      const out: Track = { ...t, presetControlMode: mode };
      if (mode === 'pedalboard') out.pedalboardStartBankId = t.pedalboardStartBankId ?? projectBanks(state.project)[0]?.id;
      return out;
    },
    options,
  );
}
