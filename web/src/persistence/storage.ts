// Everything the front end keeps lives in the web view's local storage under fixed keys.
// Every reader falls back to a default when a value is missing or unreadable; writers
// report a refused write (storage full) instead of throwing, and keep an unreadable settings
// text under a key of its own before replacing it (keepUnreadableSetting).
//
// For the main view:
//   openStoredProject()                        stored project, migrated and checked, with what
//                                              went wrong (start of the page)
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
  isWellFormedProject,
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
  uiScale: 'gigwarden.uiScale',
  keyboardShortcuts: 'gigwarden.keyboardShortcuts',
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

// A stored project text that cannot be read safely is never overwritten, nor rotated into the
// backup key: it is first kept under a key of its own (the first free one of these), so the
// musician can still save it to a file.
export const KEPT_TEXT_KEYS = {
  project: 'gigwarden:unreadable-project',
  backup: 'gigwarden:unreadable-project-backup',
} as const;

type StoredReading = { demo: true } | { demo: false; stored: Record<string, unknown>; project: Project };

const isRecord = (v: unknown): v is Record<string, unknown> => isPlainObject(v);

// The structure migration relies on; anything it would silently drop instead makes the text unreadable.
function migratable(value: Record<string, unknown>): boolean {
  const tracks = value.tracks;
  if (!isRecord(tracks)) return false;
  for (const track of Object.values(tracks)) {
    if (!isRecord(track) || !Array.isArray(track.blocks) || !track.blocks.every(isRecord)) return false;
  }
  return (value.setlists as unknown[]).every(
    (s) =>
      isRecord(s) &&
      Array.isArray(s.trackIds) &&
      (s.modes === undefined || (Array.isArray(s.modes) && s.modes.every((m) => isRecord(m) && isRecord(m.trackOverrides)))),
  );
}

const DEMO_SETLIST_IDS = ['s-club', 's-fest', 's-reh'];

/** A stored project text read as the page will use it (migrated and well formed), or null. */
function readStoredText(text: string, oldPortName: string): StoredReading | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isRecord(value) || !Array.isArray(value.setlists) || !value.tracks || !Array.isArray(value.presets)) return null;
  const setlists = value.setlists as unknown[];
  if (setlists.length === 3 && setlists.every((s) => isRecord(s) && DEMO_SETLIST_IDS.includes(s.id as string))) {
    return { demo: true };
  }
  if (!migratable(value)) return null;
  try {
    // Migration may change what it is given; the stored value stays as read.
    const project = migrateProject(JSON.parse(text) as Record<string, unknown>, oldPortName);
    return isWellFormedProject(project) ? { demo: false, stored: value, project } : null;
  } catch {
    return null;
  }
}

// Per store: the texts last written or read under the two keys when they read well (so a save
// does not parse the previous version again), and the texts already kept with their keys.
const goodTexts = new WeakMap<KeyValueStore, { project?: string; backup?: string }>();
const keptTexts = new WeakMap<KeyValueStore, Map<string, string>>();

function markGood(store: KeyValueStore, slot: 'project' | 'backup', text: string): void {
  goodTexts.set(store, { ...goodTexts.get(store), [slot]: text });
}

function readsWell(store: KeyValueStore, text: string): boolean {
  const good = goodTexts.get(store);
  if (good && (good.project === text || good.backup === text)) return true;
  return readStoredText(text, loadLegacyMidiPort(store)) !== null;
}

/** Keeps `text` under the first free key of `base`; the key, or null when storage refused it. */
function keepText(store: KeyValueStore, base: string, text: string): string | null {
  const kept = keptTexts.get(store) ?? new Map<string, string>();
  keptTexts.set(store, kept);
  const known = kept.get(text);
  if (known !== undefined && read(store, known) === text) return known;
  let key = base;
  for (let n = 2; ; n += 1) {
    const held = read(store, key);
    if (held === text) break;
    if (held === null) {
      if (!tryWrite(store, key, text)) return null;
      break;
    }
    key = `${base}:${n}`;
  }
  kept.set(text, key);
  return key;
}

/** Before `key` is overwritten: true when its text reads well, is empty, or was kept elsewhere. */
function safeToOverwrite(store: KeyValueStore, key: string, keepBase: string, next: string): boolean {
  const current = read(store, key);
  if (current === null || current === '' || current === next || readsWell(store, current)) return true;
  return keepText(store, keepBase, current) !== null;
}

/**
 * Before a settings key is written again: a stored text there that `readable` refuses (or that is not
 * JSON) was read as the defaults, so it is first kept under "gigwarden:unreadable-" and the key.
 */
export function keepUnreadableSetting(
  key: string,
  readable: (value: unknown) => boolean,
  store: KeyValueStore = defaultStore(),
): void {
  const text = read(store, key);
  if (text === null || text === '') return;
  try {
    if (readable(JSON.parse(text))) return;
  } catch {
    // not JSON: kept below
  }
  keepText(store, `gigwarden:unreadable-${key}`, text);
}

export interface StoredProjectProblem {
  /** What the page opened in place of the unreadable project. */
  opened: 'backup' | 'empty';
  /** The key that keeps the unreadable text; null when storage refused it (it then stays under the project key). */
  keptKey: string | null;
  text: string;
}

export interface OpenedProject {
  project: Project;
  problem: StoredProjectProblem | null;
}

/**
 * The project to start with, migrated and well formed, and what went wrong on the way. A stored
 * project or backup that cannot be read is kept under a key of its own before anything else happens.
 */
export function openStoredProject(store: KeyValueStore = defaultStore()): OpenedProject {
  const port = loadLegacyMidiPort(store);
  const projectText = read(store, STORAGE_KEYS.project);
  const backupText = read(store, STORAGE_KEYS.projectBackup);
  const primary = projectText ? readStoredText(projectText, port) : null;
  const backup = backupText ? readStoredText(backupText, port) : null;
  if (projectText && primary) markGood(store, 'project', projectText);
  if (backupText && backup) markGood(store, 'backup', backupText);
  if (backupText && !backup) keepText(store, KEPT_TEXT_KEYS.backup, backupText);
  const chosen = primary ?? backup;
  const project = chosen && !chosen.demo ? chosen.project : migrateProject(EMPTY_PROJECT, port);
  if (!projectText || primary) return { project, problem: null };
  return {
    project,
    problem: {
      opened: chosen && !chosen.demo ? 'backup' : 'empty',
      keptKey: keepText(store, KEPT_TEXT_KEYS.project, projectText),
      text: projectText,
    },
  };
}

export function loadStoredProject(
  fallback: Project = EMPTY_PROJECT,
  store: KeyValueStore = defaultStore(),
): Project | Record<string, unknown> {
  const port = loadLegacyMidiPort(store);
  for (const key of [STORAGE_KEYS.project, STORAGE_KEYS.projectBackup]) {
    const text = read(store, key);
    const reading = text ? readStoredText(text, port) : null;
    if (reading) return reading.demo ? fallback : reading.stored;
  }
  return fallback;
}

export function loadLegacyMidiPort(store: KeyValueStore = defaultStore()): string {
  return read(store, STORAGE_KEYS.legacyMidiPort) ?? '';
}

export function loadInitialProject(store: KeyValueStore = defaultStore()): Project {
  return openStoredProject(store).project;
}

// The stored text that still has to reach the backup key, per store.
const pendingBackup = new WeakMap<KeyValueStore, string>();

export function saveProject(project: Project, store: KeyValueStore = defaultStore()): { saved: boolean; backupSaved: boolean } {
  let backupSaved = true;
  try {
    const text = JSON.stringify(project);
    const previous = store.getItem(STORAGE_KEYS.project);
    if (previous !== null && previous !== text) {
      if (readsWell(store, previous)) pendingBackup.set(store, previous);
      else if (previous !== '' && keepText(store, KEPT_TEXT_KEYS.project, previous) === null)
        return { saved: false, backupSaved };
    }
    const pending = pendingBackup.get(store);
    if (pending !== undefined) {
      if (
        safeToOverwrite(store, STORAGE_KEYS.projectBackup, KEPT_TEXT_KEYS.backup, pending) &&
        tryWrite(store, STORAGE_KEYS.projectBackup, pending)
      ) {
        pendingBackup.delete(store);
        markGood(store, 'backup', pending);
      } else backupSaved = false;
    }
    store.setItem(STORAGE_KEYS.project, text);
    markGood(store, 'project', text);
    return { saved: true, backupSaved };
  } catch {
    return { saved: false, backupSaved };
  }
}

/** Whether the backup key holds a previous version that can be opened. */
export function hasProjectBackup(store: KeyValueStore = defaultStore()): boolean {
  const text = read(store, STORAGE_KEYS.projectBackup);
  return !!text && readsWell(store, text);
}

/** Puts the previous version back under the project key; false when it cannot be opened. */
export function restoreProjectBackup(store: KeyValueStore = defaultStore()): boolean {
  try {
    const text = store.getItem(STORAGE_KEYS.projectBackup);
    if (!text || !readsWell(store, text)) return false;
    if (!safeToOverwrite(store, STORAGE_KEYS.project, KEPT_TEXT_KEYS.project, text)) return false;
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
  keepUnreadableSetting(STORAGE_KEYS.setlistModes, isPlainObject, store);
  tryWrite(store, STORAGE_KEYS.setlistModes, JSON.stringify(selections));
}

export function loadLockedTracks(store: KeyValueStore = defaultStore()): string[] {
  const { ok, value } = readJson(store, STORAGE_KEYS.lockedTracks);
  return ok && Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
}

export function saveLockedTracks(ids: readonly string[], store: KeyValueStore = defaultStore()): void {
  keepUnreadableSetting(STORAGE_KEYS.lockedTracks, Array.isArray, store);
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
  keepUnreadableSetting(STORAGE_KEYS.audioSettings, isPlainObject, store);
  keepUnreadableSetting(STORAGE_KEYS.playbackSettings, isPlainObject, store);
  if (!tryWrite(store, STORAGE_KEYS.audioSettings, JSON.stringify(state.audioSettings))) failed.push('audio');
  if (!tryWrite(store, STORAGE_KEYS.playbackSettings, JSON.stringify(state.playbackSettings))) failed.push('playback');
  return { ok: failed.length === 0, failed, backupFailed: !backupSaved };
}
