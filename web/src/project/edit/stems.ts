import { getOwn, hasOwn, setOwn, type AudioStem, type Track } from '../model';
import { isTrackLocked, nowOf, type EditOptions, type EditorState } from './state';
import { editTrack, moveById, type TrackEditOptions } from './plumbing';
import { setStemEnabled } from './modes';

function followFirstStem(track: Track): Track {
  const out: Track = { ...track };
  const first = track.audioStems?.[0];
  if (first) out.audioName = first.fileName;
  else delete out.audioName;
  if (first?.path !== undefined) out.audioPath = first.path;
  else delete out.audioPath;
  return out;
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

/** Points stems at other files (relinking); each listed stem takes the path and its file name. */
export function setStemFiles(
  state: EditorState,
  trackId: string,
  files: Record<string, { path: string; fileName: string }>,
): EditorState {
  return editTrack(state, trackId, (t) => {
    const stems = t.audioStems ?? [];
    if (!stems.some((s) => hasOwn(files, s.id))) return t;
    const audioStems = stems.map((s) => {
      const file = getOwn(files, s.id);
      return file ? { ...s, path: file.path, fileName: file.fileName } : s;
    });
    return followFirstStem({ ...t, audioStems });
  });
}

export function selectWaveformStem(state: EditorState, trackId: string, stemId: string): EditorState {
  if (getOwn(state.waveformStems, trackId) === stemId) return state;
  const waveformStems = { ...state.waveformStems };
  setOwn(waveformStems, trackId, stemId);
  return { ...state, waveformStems };
}
