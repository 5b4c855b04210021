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

import {
  arrayMove,
  blockDuration,
  clamp,
  getOwn,
  groupTargetId,
  hasOwn,
  isFiniteNumber,
  setOwn,
  timeId,
  type AudioStem,
  type Block,
  type Effect,
  type EffectGroup,
  type PedalboardBank,
  type Preset,
  type PresetControlMode,
  type PresetDestination,
  type PresetGroup,
  type Project,
  type Setlist,
  type SetlistMode,
  type Track,
  type TrackMetadata,
} from './model';
import { dropMissingPresets, migrateProject, projectBanks, renumberBlocks, trackDefaultBpm, trackDefaultSig } from './migrate';
import { createMode, resolveMode, toggleStemInMode } from './modes';
import type { ModeSelections } from './storage';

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

const textsOf = (o: EditOptions = {}): EditTexts => ({ ...DEFAULT_EDIT_TEXTS, ...o.texts });
const nowOf = (o: EditOptions = {}) => o.now ?? Date.now();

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

function firstTrackOf(project: Project, setlist: Setlist | undefined): string | null {
  return setlist?.trackIds.find((id) => getOwn(project.tracks, id) !== undefined) ?? null;
}

function firstBlockOf(project: Project, trackId: string | null): string | null {
  return (trackId === null ? undefined : getOwn(project.tracks, trackId))?.blocks[0]?.id ?? null;
}

function openTrackIn(state: EditorState, trackId: string | null): EditorState {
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

// ---------------------------------------------------------------- update plumbing

function withTracks(state: EditorState, change: (tracks: Record<string, Track>) => void): EditorState {
  const tracks: Record<string, Track> = {};
  for (const [k, v] of Object.entries(state.project.tracks)) setOwn(tracks, k, v);
  change(tracks);
  return { ...state, project: { ...state.project, tracks } };
}

interface TrackEditOptions {
  /** Applies to a locked track too (audio timing found on load, forced perform-view patches). */
  force?: boolean;
}

function editTrack(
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

function editBlock(state: EditorState, trackId: string, blockId: string, change: (block: Block) => Block): EditorState {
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

function editSetlist(state: EditorState, setlistId: string, change: (s: Setlist) => Setlist): EditorState {
  const i = state.project.setlists.findIndex((s) => s.id === setlistId);
  if (i < 0) return state;
  const next = change(state.project.setlists[i]);
  if (next === state.project.setlists[i]) return state;
  const setlists = state.project.setlists.slice();
  setlists[i] = next;
  return { ...state, project: { ...state.project, setlists } };
}

const withProject = (state: EditorState, patch: Partial<Project>): EditorState => ({
  ...state,
  project: { ...state.project, ...patch },
});

function withoutOverridesFor(setlist: Setlist, trackId: string): Setlist {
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

function moveById<T extends { id: string }>(list: readonly T[], draggedId: string, targetId: string): T[] | null {
  const from = list.findIndex((x) => x.id === draggedId);
  const to = list.findIndex((x) => x.id === targetId);
  if (from < 0 || to < 0 || from === to) return null;
  return arrayMove(list, from, to);
}

// ---------------------------------------------------------------- set lists

export function createSetlist(state: EditorState, options: EditOptions = {}): EditorState {
  const texts = textsOf(options);
  const now = nowOf(options);
  const mode = createMode(texts.baseMode, 'mode-' + now.toString(36));
  const setlist: Setlist = {
    id: timeId('s', state.project.setlists.map((s) => s.id), now),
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

// ---------------------------------------------------------------- modes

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
  return editStems(state, trackId, (stems) => stems.map((s) => (s.id === stemId && s.enabled !== on ? { ...s, enabled: on } : s)));
}

// ---------------------------------------------------------------- tracks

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

const sameSig = (a: readonly number[], b: readonly number[]) => a[0] === b[0] && a[1] === b[1];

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

// ---------------------------------------------------------------- blocks

export function selectBlock(state: EditorState, blockId: string): EditorState {
  const track = currentTrack(state);
  if (!track?.blocks.some((b) => b.id === blockId) || state.blockId === blockId) return state;
  return { ...state, blockId };
}

function blockIdFor(track: Track, now: number): string {
  return timeId('b', track.blocks.map((b) => b.id), now);
}

function withRenumbered(state: EditorState, trackId: string, blocks: Block[], word: string, blockId?: string): EditorState {
  const next = editTrack(state, trackId, (t) => ({ ...t, blocks: renumberBlocks(blocks, word) }));
  if (next === state || blockId === undefined) return next;
  return { ...next, trackId, blockId };
}

export function addBlock(state: EditorState, trackId: string, options: EditOptions = {}): EditorState {
  const track = getOwn(state.project.tracks, trackId);
  if (!track || isTrackLocked(state, trackId)) return state;
  const { block: word } = textsOf(options);
  const last = track.blocks[track.blocks.length - 1];
  const block: Block = {
    id: blockIdFor(track, nowOf(options)),
    name: `${word} ${track.blocks.length + 1}`,
    bars: 8,
    bpm: track.defaultBpm ?? 120,
    sig: track.defaultSig ? [track.defaultSig[0], track.defaultSig[1]] : [4, 4],
    presetId: last?.presetId ?? null,
    presetLeadSec: last?.presetLeadSec ?? 0,
    overrides: {},
    mutedStemIds: [],
  };
  if (last && isFiniteNumber(last.startSec)) {
    const s = last.startSec;
    const e = isFiniteNumber(track.audioDurSec) ? track.audioDurSec : s + blockDuration(last);
    if (e > s) block.startSec = s + (e - s) / 2;
  }
  return withRenumbered(state, trackId, [...track.blocks, block], word, block.id);
}

export function duplicateBlock(state: EditorState, trackId: string, blockId: string, options: EditOptions = {}): EditorState {
  const track = getOwn(state.project.tracks, trackId);
  const i = track ? track.blocks.findIndex((b) => b.id === blockId) : -1;
  if (!track || i < 0 || isTrackLocked(state, trackId)) return state;
  const source = track.blocks[i];
  const copy: Block = { ...structuredClone(source), id: blockIdFor(track, nowOf(options)) };
  if (isFiniteNumber(source.startSec)) {
    const s = source.startSec;
    const nextStart = track.blocks[i + 1]?.startSec;
    const e = isFiniteNumber(nextStart)
      ? nextStart
      : isFiniteNumber(track.audioDurSec)
        ? track.audioDurSec
        : s + blockDuration(source);
    copy.startSec = s + (e - s) / 2;
  }
  const blocks = track.blocks.slice();
  blocks.splice(i + 1, 0, copy);
  return withRenumbered(state, trackId, blocks, textsOf(options).block, copy.id);
}

export function deleteBlock(state: EditorState, trackId: string, blockId: string, options: EditOptions = {}): EditorState {
  const track = getOwn(state.project.tracks, trackId);
  const i = track ? track.blocks.findIndex((b) => b.id === blockId) : -1;
  if (!track || i < 0 || track.blocks.length <= 1) return state;
  const blocks = track.blocks.filter((b) => b.id !== blockId);
  const next = withRenumbered(state, trackId, blocks, textsOf(options).block);
  if (next === state || state.trackId !== trackId || state.blockId !== blockId) return next;
  return { ...next, blockId: blocks[Math.max(0, i - 1)].id };
}

export function reorderBlocks(
  state: EditorState,
  trackId: string,
  draggedId: string,
  targetId: string,
  options: EditOptions = {},
): EditorState {
  const track = getOwn(state.project.tracks, trackId);
  const blocks = track ? moveById(track.blocks, draggedId, targetId) : null;
  return blocks ? withRenumbered(state, trackId, blocks, textsOf(options).block) : state;
}

/** Splits the block whose span holds `t` (seconds); nothing happens when none does. */
export function splitBlockAt(state: EditorState, trackId: string, t: number, options: EditOptions = {}): EditorState {
  const track = getOwn(state.project.tracks, trackId);
  if (!track || !isFiniteNumber(t) || isTrackLocked(state, trackId)) return state;
  const blocks = track.blocks;
  const i = blocks.findIndex((b, k) => {
    const start = isFiniteNumber(b.startSec) ? b.startSec : 0;
    const nextStart = blocks[k + 1]?.startSec;
    const end = isFiniteNumber(nextStart) ? nextStart : isFiniteNumber(track.audioDurSec) ? track.audioDurSec : Infinity;
    return start <= t && t < end;
  });
  if (i < 0) return state;
  const { block: word } = textsOf(options);
  const source = blocks[i];
  const added: Block = {
    id: blockIdFor(track, nowOf(options)),
    name: `${word} ${i + 2}`,
    bars: source.bars,
    bpm: source.bpm,
    sig: [source.sig[0], source.sig[1]],
    presetId: source.presetId,
    presetLeadSec: source.presetLeadSec ?? 0,
    overrides: {},
    mutedStemIds: [],
    startSec: t,
  };
  const next = blocks.slice();
  next.splice(i + 1, 0, added);
  return withRenumbered(state, trackId, next, word);
}

export function moveBlockBoundary(state: EditorState, trackId: string, blockId: string, startSec: number): EditorState {
  if (!isFiniteNumber(startSec) || startSec < 0) return state;
  return editBlock(state, trackId, blockId, (b) => (b.startSec === startSec ? b : { ...b, startSec }));
}

/** Plain block field changes: name as typed, preset, lyrics. */
export function updateBlock(
  state: EditorState,
  trackId: string,
  blockId: string,
  patch: Partial<Pick<Block, 'name' | 'presetId' | 'lyrics'>>,
): EditorState {
  return editBlock(state, trackId, blockId, (b) => ({ ...b, ...patch }));
}

/** Leaving the name field: a blank name becomes the default name of the block's position. */
export function commitBlockName(state: EditorState, trackId: string, blockId: string, options: EditOptions = {}): EditorState {
  const track = getOwn(state.project.tracks, trackId);
  const position = track ? track.blocks.findIndex((b) => b.id === blockId) + 1 : 0;
  return editBlock(state, trackId, blockId, (b) =>
    b.name.trim() === '' ? { ...b, name: `${textsOf(options).block} ${position}` } : b,
  );
}

export function setBlockTempo(
  state: EditorState,
  trackId: string,
  blockId: string,
  change: { bpm?: number; sig?: [number, number] },
): EditorState {
  if (change.bpm !== undefined && !(isFiniteNumber(change.bpm) && change.bpm > 0)) return state;
  return editBlock(state, trackId, blockId, (b) => ({
    ...b,
    ...(change.bpm !== undefined ? { bpm: change.bpm } : {}),
    ...(change.sig !== undefined ? { sig: [change.sig[0], change.sig[1]] as [number, number] } : {}),
  }));
}

/** Whether the block shows "как у трека": tempo and meter equal to the track's. */
export function blockFollowsTrack(track: Track, block: Block): boolean {
  return block.bpm === trackDefaultBpm(track) && sameSig(block.sig, trackDefaultSig(track));
}

export function resetBlockToTrack(state: EditorState, trackId: string, blockId: string): EditorState {
  const track = getOwn(state.project.tracks, trackId);
  if (!track) return state;
  return setBlockTempo(state, trackId, blockId, { bpm: trackDefaultBpm(track), sig: trackDefaultSig(track) });
}

export function setPresetLead(state: EditorState, trackId: string, blockId: string, value: number | string): EditorState {
  const n = typeof value === 'string' ? (value.trim() === '' ? NaN : Number(value)) : value;
  const lead = isFiniteNumber(n) ? clamp(n, 0, 10) : 0;
  return editBlock(state, trackId, blockId, (b) => (b.presetLeadSec === lead ? b : { ...b, presetLeadSec: lead }));
}

/** Bars field: on a song laid out on its audio, later blocks move so the song still fits. */
export function setBlockBars(
  state: EditorState,
  trackId: string,
  blockId: string,
  input: number | string | null | undefined,
): EditorState {
  const n = input === null || input === undefined || input === '' ? 1 : Number(input);
  const bars = Math.max(1, isFiniteNumber(n) ? Math.round(n) : 1);
  return editTrack(state, trackId, (track) => {
    const blocks = track.blocks;
    const i = blocks.findIndex((b) => b.id === blockId);
    if (i < 0) return track;
    const block = blocks[i];
    const dur = track.audioDurSec;
    const laidOut = isFiniteNumber(dur) && blocks.every((b) => isFiniteNumber(b.startSec));
    const out = blocks.slice();
    if (!laidOut || (i === blocks.length - 1 && blocks.length === 1)) {
      out[i] = { ...block, bars };
    } else if (i === blocks.length - 1) {
      const startSec = Math.max(blocks[i - 1].startSec! + 0.05, dur - blockDuration({ ...block, bars }));
      out[i] = { ...block, bars, startSec };
    } else {
      const s = block.startSec!;
      const c = blocks[i + 1].startSec!;
      const l = blocks[blocks.length - 1].startSec!;
      const u = Math.max(0, dur - 0.05);
      const barSec = (60 / block.bpm) * block.sig[0] * (4 / block.sig[1]);
      const fits = Math.max(1, Math.floor((c + (u - l) - s + 0.000001) / barSec));
      const newBars = Math.min(bars, fits);
      const shift = Math.min(s + blockDuration({ ...block, bars: newBars }) - c, u - l);
      out[i] = { ...block, bars: newBars };
      for (let k = i + 1; k < out.length; k++) out[k] = { ...out[k], startSec: out[k].startSec! + shift };
    }
    return { ...track, blocks: out };
  });
}

export function toggleBlockStemMute(state: EditorState, trackId: string, blockId: string, stemId: string): EditorState {
  return editBlock(state, trackId, blockId, (b) => {
    const muted = b.mutedStemIds ?? [];
    return { ...b, mutedStemIds: muted.includes(stemId) ? muted.filter((id) => id !== stemId) : [...muted, stemId] };
  });
}

function editOverrides(
  state: EditorState,
  trackId: string,
  blockId: string,
  change: (o: Record<string, boolean>) => boolean,
): EditorState {
  return editBlock(state, trackId, blockId, (b) => {
    const overrides: Record<string, boolean> = {};
    for (const [k, v] of Object.entries(b.overrides)) setOwn(overrides, k, v);
    return change(overrides) ? { ...b, overrides } : b;
  });
}

export function addBlockMod(state: EditorState, trackId: string, blockId: string, effectId: string): EditorState {
  return editOverrides(state, trackId, blockId, (o) => (hasOwn(o, effectId) ? false : (setOwn(o, effectId, true), true)));
}

export function toggleBlockMod(state: EditorState, trackId: string, blockId: string, effectId: string): EditorState {
  return editOverrides(state, trackId, blockId, (o) => (hasOwn(o, effectId) ? (setOwn(o, effectId, !o[effectId]), true) : false));
}

export function removeBlockMod(state: EditorState, trackId: string, blockId: string, effectId: string): EditorState {
  return editOverrides(state, trackId, blockId, (o) => (hasOwn(o, effectId) ? (delete o[effectId], true) : false));
}

/** Modifications the add menu offers: same destination as the block's preset, not yet on the block. */
export function availableModsForBlock(project: Project, block: Block): Effect[] {
  const preset = block.presetId === null ? undefined : project.presets.find((p) => p.id === block.presetId);
  if (!preset) return [];
  const destination = groupTargetId(project.presetGroups, preset.group);
  if (destination === undefined) return [];
  return project.effects.filter(
    (e) => groupTargetId(project.effectGroups, e.group) === destination && !hasOwn(block.overrides, e.id),
  );
}

// ---------------------------------------------------------------- stems

function followFirstStem(track: Track): Track {
  const out: Track = { ...track };
  const first = track.audioStems?.[0];
  if (first) out.audioName = first.fileName;
  else delete out.audioName;
  if (first?.path !== undefined) out.audioPath = first.path;
  else delete out.audioPath;
  return out;
}

function editStems(state: EditorState, trackId: string, change: (stems: AudioStem[]) => AudioStem[]): EditorState {
  return editTrack(state, trackId, (t) => {
    const stems = t.audioStems ?? [];
    const next = change(stems);
    return next.every((s, i) => s === stems[i]) && next.length === stems.length ? t : { ...t, audioStems: next };
  });
}

export interface PickedAudioFile {
  fileName: string;
  path?: string;
}

/** New stems from picked files; `replace` puts them in place of all stems. */
export function addStems(
  state: EditorState,
  trackId: string,
  files: readonly PickedAudioFile[],
  options: EditOptions & { replace?: boolean; outputId?: string } = {},
): EditorState {
  const track = getOwn(state.project.tracks, trackId);
  if (!track || files.length === 0 || isTrackLocked(state, trackId)) return state;
  const taken = new Set(options.replace ? [] : (track.audioStems ?? []).map((s) => s.id));
  let ms = nowOf(options);
  const idAt = (i: number) => (files.length === 1 ? `stem-${ms}` : `stem-${ms}-${i}`);
  while (files.some((_f, i) => taken.has(idAt(i)))) ms += 1;
  const added: AudioStem[] = files.map((f, i) => {
    const stem: AudioStem = {
      id: idAt(i),
      name: f.fileName.replace(/\.[^.]*$/, '') || f.fileName,
      fileName: f.fileName,
      enabled: true,
      solo: false,
      volume: 1,
      offsetMs: 0,
      outputId: options.outputId ?? 'output-1',
    };
    if (f.path !== undefined) stem.path = f.path;
    return stem;
  });
  return editTrack(state, trackId, (t) => {
    const out: Track = { ...t, hasBacking: true };
    if (options.replace) {
      out.audioStems = added;
      delete out.audioDurSec;
      out.blocks = t.blocks.map((b) => ({ ...b, mutedStemIds: [] }));
    } else {
      out.audioStems = [...(t.audioStems ?? []), ...added];
    }
    return followFirstStem(out);
  });
}

export function updateStem(
  state: EditorState,
  trackId: string,
  stemId: string,
  changes: Partial<Pick<AudioStem, 'name' | 'volume' | 'solo' | 'offsetMs' | 'outputId' | 'enabled'>>,
  options: TrackEditOptions = {},
): EditorState {
  const { enabled, ...rest } = changes;
  let next = state;
  if (Object.keys(rest).length > 0) {
    next = editTrack(
      next,
      trackId,
      (t) => {
        const stems = t.audioStems ?? [];
        if (!stems.some((s) => s.id === stemId)) return t;
        return { ...t, audioStems: stems.map((s) => (s.id === stemId ? { ...s, ...rest } : s)) };
      },
      options,
    );
  }
  return enabled === undefined ? next : setStemEnabled(next, trackId, stemId, enabled);
}

export function reorderStems(state: EditorState, trackId: string, draggedId: string, targetId: string): EditorState {
  return editTrack(state, trackId, (t) => {
    const stems = moveById(t.audioStems ?? [], draggedId, targetId);
    return stems ? followFirstStem({ ...t, audioStems: stems }) : t;
  });
}

export function removeStem(state: EditorState, trackId: string, stemId: string): EditorState {
  const next = editTrack(state, trackId, (t) => {
    const stems = (t.audioStems ?? []).filter((s) => s.id !== stemId);
    if (stems.length === (t.audioStems ?? []).length) return t;
    let blocks = t.blocks.map((b) =>
      b.mutedStemIds?.includes(stemId) ? { ...b, mutedStemIds: b.mutedStemIds.filter((id) => id !== stemId) } : b,
    );
    const out: Track = { ...t, audioStems: stems, hasBacking: stems.length > 0 };
    if (stems.length === 0) {
      blocks = blocks.map(({ startSec: _gone, ...b }) => b);
      delete out.audioDurSec;
    }
    out.blocks = blocks;
    return followFirstStem(out);
  });
  if (next === state || getOwn(state.waveformStems, trackId) !== stemId) return next;
  const waveformStems = { ...next.waveformStems };
  const first = getOwn(next.project.tracks, trackId)?.audioStems?.[0];
  if (first) setOwn(waveformStems, trackId, first.id);
  else delete waveformStems[trackId];
  return { ...next, waveformStems };
}

export function removeAllAudio(state: EditorState, trackId: string): EditorState {
  const next = editTrack(state, trackId, (t) => {
    const { audioName: _n, audioPath: _p, audioDurSec: _d, ...rest } = t;
    return {
      ...rest,
      hasBacking: false,
      audioStems: [],
      blocks: t.blocks.map(({ startSec: _s, mutedStemIds: _m, ...b }) => b),
    };
  });
  if (next === state || !hasOwn(next.waveformStems, trackId)) return next;
  const waveformStems = { ...next.waveformStems };
  delete waveformStems[trackId];
  return { ...next, waveformStems };
}

export function selectWaveformStem(state: EditorState, trackId: string, stemId: string): EditorState {
  if (getOwn(state.waveformStems, trackId) === stemId) return state;
  const waveformStems = { ...state.waveformStems };
  setOwn(waveformStems, trackId, stemId);
  return { ...state, waveformStems };
}

// ---------------------------------------------------------------- library

export function addPresetGroup(
  state: EditorState,
  name: string,
  destinationId: string,
  parentId?: string | null,
  options: EditOptions = {},
): EditorState {
  const groups = state.project.presetGroups;
  const parent = parentId ? groups.find((g) => g.id === parentId) : undefined;
  const group: PresetGroup = {
    id: timeId('g', groups.map((g) => g.id), nowOf(options)),
    name,
    targetId: parent ? parent.targetId : destinationId,
  };
  if (parent) group.parentId = parent.id;
  return withProject(state, { presetGroups: [...groups, group] });
}

export function addPreset(state: EditorState, name: string, program: number, groupId: string, options: EditOptions = {}): EditorState {
  const presets = state.project.presets;
  const preset: Preset = { id: timeId('p', presets.map((p) => p.id), nowOf(options)), name, program, group: groupId };
  return withProject(state, { presets: [...presets, preset] });
}

export function updatePreset(state: EditorState, presetId: string, changes: Partial<Omit<Preset, 'id'>>): EditorState {
  if (!state.project.presets.some((p) => p.id === presetId)) return state;
  return withProject(state, {
    presets: state.project.presets.map((p) => (p.id === presetId ? { ...p, ...changes, id: p.id } : p)),
  });
}

export function deletePreset(state: EditorState, presetId: string): EditorState {
  if (!state.project.presets.some((p) => p.id === presetId)) return state;
  const project = { ...state.project, presets: state.project.presets.filter((p) => p.id !== presetId) };
  return { ...state, project: dropMissingPresets(project) };
}

export function renamePresetGroup(state: EditorState, groupId: string, name: string): EditorState {
  return editPresetGroup(state, groupId, (g) => ({ ...g, name }));
}

export function movePresetGroup(state: EditorState, groupId: string, targetId: string): EditorState {
  return editPresetGroup(state, groupId, (g) => ({ ...g, targetId }));
}

function editPresetGroup(state: EditorState, groupId: string, change: (g: PresetGroup) => PresetGroup): EditorState {
  if (!state.project.presetGroups.some((g) => g.id === groupId)) return state;
  return withProject(state, { presetGroups: state.project.presetGroups.map((g) => (g.id === groupId ? change(g) : g)) });
}

export function setPresetGroups(state: EditorState, presetGroups: PresetGroup[]): EditorState {
  return withProject(state, { presetGroups });
}

/** Removes a group with its sub-groups; their presets move up, or are deleted when no group is left. */
export function deletePresetGroup(state: EditorState, groupId: string): EditorState {
  const groups = state.project.presetGroups;
  const group = groups.find((g) => g.id === groupId);
  if (!group) return state;
  const removed = new Set([groupId]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const g of groups) {
      if (g.parentId && removed.has(g.parentId) && !removed.has(g.id)) {
        removed.add(g.id);
        grew = true;
      }
    }
  }
  const remaining = groups.filter((g) => !removed.has(g.id));
  const remainingIds = new Set(remaining.map((g) => g.id));
  const isTopLevel = (g: PresetGroup) => !g.parentId || !remainingIds.has(g.parentId);
  const heir =
    (group.parentId && remainingIds.has(group.parentId) ? group.parentId : undefined) ??
    remaining.find((g) => isTopLevel(g) && g.targetId === group.targetId)?.id ??
    remaining[0]?.id;
  const presets = state.project.presets.flatMap((p) => {
    if (!removed.has(p.group)) return [p];
    return heir === undefined ? [] : [{ ...p, group: heir }];
  });
  const project = { ...state.project, presetGroups: remaining, presets };
  return { ...state, project: dropMissingPresets(project) };
}

export function setEffects(state: EditorState, effects: Effect[], effectGroups: EffectGroup[]): EditorState {
  const ids = new Set(effects.map((e) => e.id));
  const next = withProject(state, { effects, effectGroups });
  const project = next.project;
  const tracks: Record<string, Track> = {};
  for (const [key, track] of Object.entries(project.tracks)) {
    let changed = false;
    const blocks = track.blocks.map((b) => {
      const keys = Object.keys(b.overrides);
      if (keys.every((k) => ids.has(k))) return b;
      changed = true;
      const overrides: Record<string, boolean> = {};
      for (const k of keys) if (ids.has(k)) setOwn(overrides, k, b.overrides[k]);
      return { ...b, overrides };
    });
    setOwn(tracks, key, changed ? { ...track, blocks } : track);
  }
  const out: Project = { ...project, tracks };
  if (Array.isArray(project.padMods)) out.padMods = project.padMods.filter((id) => ids.has(id));
  return { ...next, project: out };
}

// ---------------------------------------------------------------- other lists

export function setPedalboard(
  state: EditorState,
  pedalboard: { pedalboardBanks: PedalboardBank[]; pad: string[]; padMods: string[]; pedalboardMode: 'classic' | 'banks' },
): EditorState {
  return withProject(state, pedalboard);
}

export function setPresetDestinations(state: EditorState, presetDestinations: PresetDestination[]): EditorState {
  return withProject(state, { presetDestinations });
}

export interface CompanionTarget {
  id: string;
  midiPort?: string | null;
}

/** Hosts each port-named MIDI destination without a bridge choice on the one companion target with that port. */
export function assignBridgeTargets(state: EditorState, targets: readonly CompanionTarget[]): EditorState {
  let changed = false;
  const presetDestinations = state.project.presetDestinations.map((d) => {
    if (d.kind !== 'midi' || !d.portName || hasOwn(d, 'mixoBridgeTargetId')) return d;
    const matches = targets.filter((t) => t.midiPort === d.portName);
    if (matches.length !== 1) return d;
    changed = true;
    return { ...d, mixoBridgeTargetId: matches[0].id };
  });
  return changed ? withProject(state, { presetDestinations }) : state;
}

// ---------------------------------------------------------------- confirmations

/** A confirmation request: `title` and `description` are dictionary keys. */
export interface ConfirmRequest {
  title: string;
  name: string;
  description?: string;
}

export type ConfirmAction =
  | { kind: 'deleteSetlist'; setlistId: string }
  | { kind: 'deleteMode' }
  | { kind: 'deleteTrack'; trackId: string }
  | { kind: 'deleteBlock'; trackId: string; blockId: string }
  | { kind: 'removeStem'; trackId: string; stemId: string }
  | { kind: 'removeAllAudio'; trackId: string };

export function confirmationFor(state: EditorState, action: ConfirmAction): ConfirmRequest | null {
  const project = state.project;
  switch (action.kind) {
    case 'deleteSetlist': {
      const s = project.setlists.find((x) => x.id === action.setlistId);
      return s ? { title: 'confirmDelSet', name: s.name, description: 'deleteSetlistWarning' } : null;
    }
    case 'deleteMode': {
      const mode = activeMode(state);
      return mode ? { title: 'deleteMode', name: mode.name } : null;
    }
    case 'deleteTrack': {
      const t = getOwn(project.tracks, action.trackId);
      return t && !isTrackLocked(state, t.id) ? { title: 'confirmDelTrack', name: t.title } : null;
    }
    case 'deleteBlock': {
      const t = getOwn(project.tracks, action.trackId);
      const b = t?.blocks.find((x) => x.id === action.blockId);
      return t && b && t.blocks.length > 1 && !isTrackLocked(state, t.id) ? { title: 'deleteBlock', name: b.name } : null;
    }
    case 'removeStem': {
      const t = getOwn(project.tracks, action.trackId);
      const s = t?.audioStems?.find((x) => x.id === action.stemId);
      return t && s && !isTrackLocked(state, t.id)
        ? { title: 'removeTrack', name: s.name, description: 'confirmDelAudioTrack' }
        : null;
    }
    case 'removeAllAudio': {
      const t = getOwn(project.tracks, action.trackId);
      return t && !isTrackLocked(state, t.id) ? { title: 'removeAudio', name: t.title, description: 'removeAudioWarning' } : null;
    }
  }
}
