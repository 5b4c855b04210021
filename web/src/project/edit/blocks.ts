import {
  blockDuration,
  clamp,
  getOwn,
  groupTargetId,
  hasOwn,
  isFiniteNumber,
  setOwn,
  timeId,
  type Block,
  type Effect,
  type Project,
  type Track,
} from '../model';
import { renumberBlocks, trackDefaultBpm, trackDefaultSig } from '../migrate';
import { currentTrack, isTrackLocked, nowOf, textsOf, type EditOptions, type EditorState } from './state';
import { editBlock, editTrack, moveById, sameSig } from './plumbing';

export function selectBlock(state: EditorState, blockId: string): EditorState {
  const track = currentTrack(state);
  if (!track?.blocks.some((b) => b.id === blockId) || state.blockId === blockId) return state;
  return { ...state, blockId };
}

function blockIdFor(track: Track, now: number): string {
  return timeId(
    'b',
    track.blocks.map((b) => b.id),
    now,
  );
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
