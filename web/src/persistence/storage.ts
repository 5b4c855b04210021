// Everything the front end keeps lives in the web view's local storage under fixed keys.
// Every reader falls back to a default when a value is missing or unreadable; writers
// report a refused write (storage full) instead of throwing.
//
// For the main view:
//   loadInitialProject()                       stored project, migrated (start of the page)
//   loadAudioSettings(project) / loadPlaybackSettings() / loadMediaFolder()
//   loadModeSelections() / saveModeSelections(sel)
//   loadLockedTracks()  / saveLockedTracks(ids)
//   loadLegacyMidiPort()                       old port name, for migrateProject on replacement
//   runSaveRoutine(state)                      one save of everything (useProjectPersistence
//                                              runs it on its triggers)
// For the error screen: hasProjectBackup(), restoreProjectBackup().
// Every function takes an optional store (defaults to window.localStorage) for tests.

import {
  EMPTY_PROJECT,
  isFiniteNumber,
  isPlainObject,
  migrateProject,
  setOwn,
  type ModeSelections,
  type Project,
} from '../project';

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export const STORAGE_KEYS = {
  project: 'tennowick-data-v1',
  projectBackup: 'tennowick-data-v1-backup',
  audioSettings: 'tennowick-audio-settings-v1',
  mediaFolder: 'audio-folder',
  playbackSettings: 'tennowick-playback-settings-v1',
  metroSound: 'tennowick-performance-metro-sound-v1',
  blockEditMode: 'tennowick-block-edit-mode-v1',
  legacyMidiPort: 'tennowick-midi-port-v1',
  setlistModes: 'tennowick-setlist-modes-v1',
  lockedTracks: 'gigwarden:locked-tracks',
  groupOutputLatency: 'gigwarden:group-output-latency-ms',
} as const;

export const SAVE_DELAY_MS = 500;

const unavailableStore: KeyValueStore = {
  getItem: () => null,
  setItem: () => {
    throw new Error('local storage unavailable');
  },
};

export function defaultStore(): KeyValueStore {
  try {
    return window.localStorage ?? unavailableStore;
  } catch {
    return unavailableStore;
  }
}

function read(store: KeyValueStore, key: string): string | null {
  try {
    return store.getItem(key);
  } catch {
    return null;
  }
}

function readJson(store: KeyValueStore, key: string): { found: boolean; value?: unknown; ok: boolean } {
  const text = read(store, key);
  if (text === null) return { found: false, ok: false };
  try {
    return { found: true, value: JSON.parse(text), ok: true };
  } catch {
    return { found: true, ok: false };
  }
}

function tryWrite(store: KeyValueStore, key: string, value: string): boolean {
  try {
    store.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------- project

function usableProject(store: KeyValueStore, key: string): Record<string, unknown> | null {
  const { ok, value } = readJson(store, key);
  if (!ok || !isPlainObject(value)) return null;
  return Array.isArray(value.setlists) && Boolean(value.tracks) && Array.isArray(value.presets) ? value : null;
}

const DEMO_SETLIST_IDS = ['s-club', 's-fest', 's-reh'];

export function loadStoredProject(
  fallback: Project = EMPTY_PROJECT,
  store: KeyValueStore = defaultStore(),
): Project | Record<string, unknown> {
  try {
    const stored = usableProject(store, STORAGE_KEYS.project) ?? usableProject(store, STORAGE_KEYS.projectBackup);
    if (!stored) return fallback;
    const setlists = stored.setlists as unknown[];
    const isDemo =
      setlists.length === 3 &&
      setlists.every((s) => isPlainObject(s) && DEMO_SETLIST_IDS.includes(s.id as string));
    return isDemo ? fallback : stored;
  } catch {
    return fallback;
  }
}

export function loadLegacyMidiPort(store: KeyValueStore = defaultStore()): string {
  return read(store, STORAGE_KEYS.legacyMidiPort) ?? '';
}

export function loadInitialProject(store: KeyValueStore = defaultStore()): Project {
  return migrateProject(loadStoredProject(EMPTY_PROJECT, store), loadLegacyMidiPort(store));
}

// The stored text that still has to reach the backup key, per store.
const pendingBackup = new WeakMap<KeyValueStore, string>();

export function saveProject(
  project: Project,
  store: KeyValueStore = defaultStore(),
): { saved: boolean; backupSaved: boolean } {
  let backupSaved = true;
  try {
    const text = JSON.stringify(project);
    const previous = store.getItem(STORAGE_KEYS.project);
    if (previous !== null && previous !== text) pendingBackup.set(store, previous);
    const pending = pendingBackup.get(store);
    if (pending !== undefined) {
      if (tryWrite(store, STORAGE_KEYS.projectBackup, pending)) pendingBackup.delete(store);
      else backupSaved = false;
    }
    store.setItem(STORAGE_KEYS.project, text);
    return { saved: true, backupSaved };
  } catch {
    return { saved: false, backupSaved };
  }
}

export function hasProjectBackup(store: KeyValueStore = defaultStore()): boolean {
  const text = read(store, STORAGE_KEYS.projectBackup);
  return text !== null && text !== '';
}

export function restoreProjectBackup(store: KeyValueStore = defaultStore()): boolean {
  try {
    const text = store.getItem(STORAGE_KEYS.projectBackup);
    if (text === null) return false;
    JSON.parse(text);
    store.setItem(STORAGE_KEYS.project, text);
    return true;
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------- audio settings

export interface AudioOutput {
  id: string;
  name: string;
  device: string;
  mode: 'stereo' | 'mono';
  channels: [number, number];
}

export interface AudioSettings {
  outputMode: 'direct' | 'mixloft';
  outputs: AudioOutput[];
  metroOutputId: string;
  defaultStemOutputId: string;
  metroVolume: number;
  mixloftEnabled: boolean;
  muteInactivePresetDestinations: boolean;
  preloadPedalboardBanks: boolean;
}

export const MAX_AUDIO_OUTPUTS = 16;
export const ALL_OUTPUTS = '*';

function channelPair(stored: unknown, position: number): [number, number] {
  if (!Array.isArray(stored)) return [2 * (position - 1), 2 * (position - 1) + 1];
  const [a, b] = stored;
  const first = typeof a === 'number' && a >= 0 ? a : 0;
  const second = typeof b !== 'number' || b === 0 ? 1 : b < 0 ? 0 : b;
  return [first, second];
}

function readOutput(raw: unknown, position: number): AudioOutput {
  const o = isPlainObject(raw) ? raw : {};
  return {
    id: typeof o.id === 'string' && o.id !== '' ? o.id : `output-${position}`,
    name: typeof o.name === 'string' && o.name !== '' ? o.name : `Выход ${position}`,
    device: typeof o.device === 'string' ? o.device : '',
    mode: o.mode === 'mono' ? 'mono' : 'stereo',
    channels: channelPair(o.channels, position),
  };
}

function legacyOutputs(s: Record<string, unknown>): AudioOutput[] {
  const foh = typeof s.foh === 'string' ? s.foh : '';
  const iem = typeof s.iem === 'string' ? s.iem : '';
  const fohChannels = Array.isArray(s.fohChannels) ? channelPair(s.fohChannels, 1) : ([0, 1] as [number, number]);
  const iemChannels = Array.isArray(s.iemChannels) ? channelPair(s.iemChannels, 1) : ([0, 1] as [number, number]);
  const outputs: AudioOutput[] = [{ id: 'output-1', name: 'Выход 1', device: foh, mode: 'stereo', channels: fohChannels }];
  if (iem !== '' || iemChannels[0] !== fohChannels[0] || iemChannels[1] !== fohChannels[1]) {
    outputs.push({ id: 'output-2', name: 'Выход 2', device: iem || foh, mode: 'stereo', channels: iemChannels });
  }
  return outputs;
}

function projectUsesMixloft(project: Pick<Project, 'presetDestinations'> | undefined): boolean {
  const list = project?.presetDestinations;
  return Array.isArray(list) && list.some((d) => d?.kind === 'mixloft' && d.enabled === true);
}

/** Settings record from any stored value; exported for the settings dialog's import. */
export function normalizeAudioSettings(stored: unknown, mixloftDefault: boolean): AudioSettings {
  const s = isPlainObject(stored) ? stored : {};
  const outputs =
    Array.isArray(s.outputs) && s.outputs.length > 0
      ? s.outputs.slice(0, MAX_AUDIO_OUTPUTS).map((o, i) => readOutput(o, i + 1))
      : legacyOutputs(s);
  const known = (id: unknown) => typeof id === 'string' && (id === ALL_OUTPUTS || outputs.some((o) => o.id === id));
  return {
    outputMode: s.outputMode === 'mixloft' ? 'mixloft' : 'direct',
    outputs,
    metroOutputId: known(s.metroOutputId) ? (s.metroOutputId as string) : (outputs[1] ?? outputs[0]).id,
    defaultStemOutputId: known(s.defaultStemOutputId) ? (s.defaultStemOutputId as string) : outputs[0].id,
    metroVolume: typeof s.metroVolume === 'number' ? s.metroVolume : 0.65,
    mixloftEnabled: typeof s.mixloftEnabled === 'boolean' ? s.mixloftEnabled : mixloftDefault,
    muteInactivePresetDestinations: s.muteInactivePresetDestinations === true,
    preloadPedalboardBanks: s.preloadPedalboardBanks !== false,
  };
}

export function loadAudioSettings(
  project: Pick<Project, 'presetDestinations'> | undefined,
  store: KeyValueStore = defaultStore(),
): AudioSettings {
  const { found, ok, value } = readJson(store, STORAGE_KEYS.audioSettings);
  if (!found) return normalizeAudioSettings(undefined, projectUsesMixloft(project));
  if (!ok || !isPlainObject(value)) return normalizeAudioSettings(undefined, false);
  return normalizeAudioSettings(value, projectUsesMixloft(project));
}

// ---------------------------------------------------------------- playback settings

export const METRONOME_SOUNDS = [
  { id: 0, key: 'metroSoundClick', label: 'Щелчок' },
  { id: 1, key: 'metroSoundBeep', label: 'Бип' },
  { id: 2, key: 'metroSoundTick', label: 'Тик' },
  { id: 3, key: 'metroSoundPulse', label: 'Пульс' },
  { id: 4, key: 'metroSoundWood', label: 'Дерево' },
] as const;

export type BlockEditMode = 'milliseconds' | 'bars';

export interface PlaybackSettings {
  metroSoundId: number;
  snapToBeats: boolean;
  returnToStart: boolean;
  blockEditMode: BlockEditMode;
}

const isSoundId = (v: unknown): v is number => METRONOME_SOUNDS.some((s) => s.id === v);

export function loadPlaybackSettings(store: KeyValueStore = defaultStore()): PlaybackSettings {
  const { ok, value } = readJson(store, STORAGE_KEYS.playbackSettings);
  const s = ok && isPlainObject(value) ? value : {};
  const soundText = read(store, STORAGE_KEYS.metroSound);
  const storedSound = soundText === null || soundText.trim() === '' ? NaN : Number(soundText);
  return {
    metroSoundId: isSoundId(s.metroSoundId) ? s.metroSoundId : isSoundId(storedSound) ? storedSound : 0,
    snapToBeats: typeof s.snapToBeats === 'boolean' ? s.snapToBeats : true,
    returnToStart: typeof s.returnToStart === 'boolean' ? s.returnToStart : true,
    blockEditMode:
      s.blockEditMode === 'bars' || s.blockEditMode === 'milliseconds'
        ? s.blockEditMode
        : read(store, STORAGE_KEYS.blockEditMode) === 'bars'
          ? 'bars'
          : 'milliseconds',
  };
}

/** Remembers the click sound; a full storage must not stop the caller. */
export function storeMetroSound(id: number, store: KeyValueStore = defaultStore()): void {
  if (!tryWrite(store, STORAGE_KEYS.metroSound, String(id))) console.warn('could not store the click sound');
}

// ---------------------------------------------------------------- small records

export function loadMediaFolder(store: KeyValueStore = defaultStore()): string {
  return read(store, STORAGE_KEYS.mediaFolder) ?? '';
}

const GROUP_LATENCY_MIN_MS = -500;
const GROUP_LATENCY_MAX_MS = 2000;

function clampLatency(v: number): number {
  if (!isFiniteNumber(v)) return 0;
  // `+ 0` turns -0 into 0 so it is stored as "0".
  return Math.round(Math.min(GROUP_LATENCY_MAX_MS, Math.max(GROUP_LATENCY_MIN_MS, v))) + 0;
}

export function readGroupOutputLatency(store: KeyValueStore = defaultStore()): number {
  const text = read(store, STORAGE_KEYS.groupOutputLatency);
  return clampLatency(text === null ? 0 : Number(text));
}

export function saveGroupOutputLatency(value: number, store: KeyValueStore = defaultStore()): number {
  const clamped = clampLatency(value);
  tryWrite(store, STORAGE_KEYS.groupOutputLatency, String(clamped));
  return clamped;
}

export function loadModeSelections(store: KeyValueStore = defaultStore()): ModeSelections {
  const { ok, value } = readJson(store, STORAGE_KEYS.setlistModes);
  const out: ModeSelections = {};
  if (ok && isPlainObject(value)) {
    for (const [k, v] of Object.entries(value)) if (typeof v === 'string') setOwn(out, k, v);
  }
  return out;
}

export function saveModeSelections(selections: ModeSelections, store: KeyValueStore = defaultStore()): void {
  tryWrite(store, STORAGE_KEYS.setlistModes, JSON.stringify(selections));
}

export function loadLockedTracks(store: KeyValueStore = defaultStore()): string[] {
  const { ok, value } = readJson(store, STORAGE_KEYS.lockedTracks);
  return ok && Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
}

export function saveLockedTracks(ids: readonly string[], store: KeyValueStore = defaultStore()): void {
  tryWrite(store, STORAGE_KEYS.lockedTracks, JSON.stringify(ids));
}

// ---------------------------------------------------------------- save routine

export type SavePart = 'project' | 'folder' | 'audio' | 'playback';

export interface PersistedState {
  project: Project;
  audioSettings: AudioSettings;
  mediaFolder: string;
  playbackSettings: PlaybackSettings;
}

export interface SaveOutcome {
  /** false when any part failed; a failed backup copy alone still counts as saved */
  ok: boolean;
  failed: SavePart[];
  backupFailed: boolean;
}

export function runSaveRoutine(state: PersistedState, store: KeyValueStore = defaultStore()): SaveOutcome {
  const failed: SavePart[] = [];
  const { saved, backupSaved } = saveProject(state.project, store);
  if (!saved) failed.push('project');
  if (!tryWrite(store, STORAGE_KEYS.mediaFolder, state.mediaFolder)) failed.push('folder');
  if (!tryWrite(store, STORAGE_KEYS.audioSettings, JSON.stringify(state.audioSettings))) failed.push('audio');
  if (!tryWrite(store, STORAGE_KEYS.playbackSettings, JSON.stringify(state.playbackSettings))) failed.push('playback');
  return { ok: failed.length === 0, failed, backupFailed: !backupSaved };
}
