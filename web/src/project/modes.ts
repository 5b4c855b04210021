// Set-list modes: named variants of a set list that switch stems, presets and the
// preset control of individual songs without touching the songs themselves.
//
// cleanSetlistModes also runs on data that has not been validated yet (a backup being
// restored), so it leaves malformed records in place for the validator to refuse
// instead of throwing.

import {
  SONG_SETTINGS_SELECTION,
  getOwn,
  hasOwn,
  isPlainObject,
  setOwn,
  type Project,
  type Setlist,
  type SetlistMode,
  type Track,
  type TrackOverride,
} from './model';

export function createMode(name: string, id: string = 'mode-' + Date.now().toString(36)): SetlistMode {
  const trimmed = name.trim();
  return { id, name: trimmed === '' ? 'Новый режим' : trimmed, trackOverrides: {} };
}

export function resolveMode(setlist: Setlist, selection?: string | null): SetlistMode | undefined {
  if (selection === SONG_SETTINGS_SELECTION) return undefined;
  const modes = setlist.modes;
  if (!Array.isArray(modes) || modes.length === 0) return undefined;
  return modes.find((m) => m.id === selection) ?? modes.find((m) => m.id === setlist.defaultModeId) ?? modes[0];
}

export function applyModeToTrack(track: Track, mode?: SetlistMode | null): Track {
  const override = mode ? getOwn(mode.trackOverrides, track.id) : undefined;
  if (!override) return track;
  const out: Track = { ...track };
  if (override.presetControlMode) out.presetControlMode = override.presetControlMode;
  if (hasOwn(override, 'pedalboardStartBankId') && override.pedalboardStartBankId !== undefined) {
    out.pedalboardStartBankId = override.pedalboardStartBankId;
  }
  if (Array.isArray(track.audioStems)) {
    const on = new Set(override.enabledStemIds ?? []);
    const off = new Set(override.disabledStemIds ?? []);
    out.audioStems = track.audioStems.map((stem) => {
      const enabled = on.has(stem.id) || (!off.has(stem.id) && stem.enabled);
      return enabled === stem.enabled ? stem : { ...stem, enabled };
    });
  }
  const blockPresets = override.blockPresetIds;
  if (blockPresets && Array.isArray(track.blocks)) {
    out.blocks = track.blocks.map((block) =>
      hasOwn(blockPresets, block.id) ? { ...block, presetId: blockPresets[block.id] ?? null } : block,
    );
  }
  return out;
}

export function normalizeOverride(input: TrackOverride | undefined | null): TrackOverride | undefined {
  if (!isPlainObject(input)) return undefined;
  const override = input as TrackOverride;
  const strings = (list: unknown): string[] =>
    Array.isArray(list) ? [...new Set(list.filter((v): v is string => typeof v === 'string'))] : [];
  const disabled = strings(override.disabledStemIds);
  const disabledSet = new Set(disabled);
  const enabled = strings(override.enabledStemIds).filter((id) => !disabledSet.has(id));
  const out: TrackOverride = {};
  if (disabled.length > 0) out.disabledStemIds = disabled;
  if (enabled.length > 0) out.enabledStemIds = enabled;
  if (override.presetControlMode) out.presetControlMode = override.presetControlMode;
  if (override.pedalboardStartBankId) out.pedalboardStartBankId = override.pedalboardStartBankId;
  if (isPlainObject(override.blockPresetIds) && Object.keys(override.blockPresetIds).length > 0) {
    const copy: Record<string, string | null> = {};
    for (const [k, v] of Object.entries(override.blockPresetIds)) setOwn(copy, k, v);
    out.blockPresetIds = copy;
  }
  return Object.keys(out).length > 0 ? out : undefined;
}

export function toggleStemInMode(mode: SetlistMode, trackId: string, stemId: string, on: boolean): SetlistMode {
  const current = getOwn(mode.trackOverrides, trackId) ?? {};
  const remove = (list: string[] | undefined) => (list ?? []).filter((id) => id !== stemId);
  const add = (list: string[] | undefined) => [...remove(list), stemId];
  const next = normalizeOverride({
    ...current,
    enabledStemIds: on ? add(current.enabledStemIds) : remove(current.enabledStemIds),
    disabledStemIds: on ? remove(current.disabledStemIds) : add(current.disabledStemIds),
  });
  const trackOverrides: Record<string, TrackOverride> = {};
  for (const [k, v] of Object.entries(mode.trackOverrides)) if (k !== trackId) setOwn(trackOverrides, k, v);
  if (next) setOwn(trackOverrides, trackId, next);
  return { ...mode, trackOverrides };
}

export function setlistTracks(project: Project, setlist: Setlist, selection?: string | null): Track[] {
  const mode = resolveMode(setlist, selection);
  const out: Track[] = [];
  for (const id of setlist.trackIds) {
    const track = getOwn(project.tracks, id);
    if (isPlainObject(track)) out.push(applyModeToTrack(track, mode));
  }
  return out;
}

function idsOf(list: unknown): Set<string> {
  const ids = new Set<string>();
  if (Array.isArray(list)) for (const item of list) if (isPlainObject(item) && typeof item.id === 'string') ids.add(item.id);
  return ids;
}

function cleanSetlist(setlist: Setlist, tracks: Record<string, unknown>, presetIds: Set<string>): Setlist {
  if (!isPlainObject(setlist) || !Array.isArray(setlist.trackIds)) return setlist;
  const trackIds = setlist.trackIds.filter((id) => typeof id === 'string' && isPlainObject(getOwn(tracks, id)));
  const listed = new Set(trackIds);
  const rawModes: unknown = setlist.modes;
  if (rawModes != null && !Array.isArray(rawModes)) return { ...setlist, trackIds };
  const modes = ((rawModes as unknown[] | undefined) ?? []).map((mode) => {
    if (!isPlainObject(mode) || !isPlainObject(mode.trackOverrides)) return mode as unknown as SetlistMode;
    const trackOverrides: Record<string, TrackOverride> = {};
    for (const [trackId, override] of Object.entries(mode.trackOverrides)) {
      const track = getOwn(tracks, trackId);
      if (!listed.has(trackId) || !isPlainObject(track) || !isPlainObject(override)) continue;
      const stems = idsOf(track.audioStems);
      const blocks = idsOf(track.blocks);
      const keepStems = (list: unknown) =>
        Array.isArray(list) ? list.filter((id): id is string => typeof id === 'string' && stems.has(id)) : undefined;
      let blockPresetIds: Record<string, string | null> | undefined;
      if (isPlainObject(override.blockPresetIds)) {
        blockPresetIds = {};
        for (const [blockId, presetId] of Object.entries(override.blockPresetIds)) {
          if (blocks.has(blockId) && (presetId === null || (typeof presetId === 'string' && presetIds.has(presetId)))) {
            setOwn(blockPresetIds, blockId, presetId);
          }
        }
      }
      const cleaned = normalizeOverride({
        ...(override as TrackOverride),
        disabledStemIds: keepStems(override.disabledStemIds),
        enabledStemIds: keepStems(override.enabledStemIds),
        blockPresetIds,
      });
      if (cleaned) setOwn(trackOverrides, trackId, cleaned);
    }
    return { ...(mode as unknown as SetlistMode), trackOverrides };
  });
  const out: Setlist = { ...setlist, trackIds, modes };
  const modeIds = modes.filter(isPlainObject).map((m) => m.id);
  if (typeof setlist.defaultModeId === 'string' && modeIds.includes(setlist.defaultModeId)) {
    out.defaultModeId = setlist.defaultModeId;
  } else if (modeIds.length > 0 && typeof modeIds[0] === 'string') {
    out.defaultModeId = modeIds[0];
  } else {
    delete out.defaultModeId;
  }
  return out;
}

export function cleanSetlistModes<P extends Project>(project: P): P {
  if (!isPlainObject(project.tracks) || !Array.isArray(project.setlists)) return project;
  const presetIds = idsOf(project.presets);
  const setlists = project.setlists.map((s) => cleanSetlist(s, project.tracks, presetIds));
  return { ...project, setlists };
}
