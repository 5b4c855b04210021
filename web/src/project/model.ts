// Project document: records, constants and the small shared helpers.
//
// Everything here is plain JSON. Maps keyed by ids that come from outside (tracks,
// overrides, selections) must be read with `getOwn` and written with `setOwn`:
// an id such as "__proto__" or "toString" is legal data, not an object member.

export const SCHEMA_VERSION = 3;

export type PresetControlMode = 'automatic' | 'midi-script' | 'pedalboard';
export const PRESET_CONTROL_MODES: readonly PresetControlMode[] = ['automatic', 'midi-script', 'pedalboard'];

export const DEVICE_PROFILES = [
  'generic',
  'mvave-mk300',
  'quad-cortex',
  'line6-helix',
  'kemper-profiler',
  'fractal-axe-fx',
  'boss-gt1000',
] as const;
export type DeviceProfile = (typeof DEVICE_PROFILES)[number];

export type CueTrigger = 'load' | 'play' | 'timeline' | 'block' | 'manual';
export const CUE_TRIGGERS: readonly CueTrigger[] = ['load', 'play', 'timeline', 'block', 'manual'];

/** Mode selection value meaning "use the song's own settings". */
export const SONG_SETTINGS_SELECTION = '__song_settings__';

export const DEFAULT_MIDI_DESTINATION_ID = 'midi-target-default';
export const DEFAULT_EFFECT_GROUP_ID = 'effect-group-default';

export type MidiMessage =
  { kind: 'pc'; program: number; channel?: number } | { kind: 'cc'; controller: number; value: number; channel?: number };

export interface MidiCue {
  id: string;
  name: string;
  destinationId: string;
  trigger: CueTrigger;
  atSec?: number;
  pedalId?: string;
  manualBehavior?: 'press' | 'hold' | 'toggle';
  blockId?: string;
  behavior?: 'state' | 'pulse';
  messages: MidiMessage[];
  releaseMessages?: MidiMessage[];
}

export interface AudioStem {
  id: string;
  name: string;
  fileName: string;
  enabled: boolean;
  volume: number;
  path?: string;
  outputId?: string;
  offsetMs?: number;
  solo?: boolean;
}

export interface Block {
  id: string;
  name: string;
  bars: number;
  bpm: number;
  sig: [number, number];
  presetId: string | null;
  overrides: Record<string, boolean>;
  lyrics?: string;
  startSec?: number;
  presetLeadSec?: number;
  mutedStemIds?: string[];
}

export interface TrackMetadata {
  summary?: string;
  notes?: string;
}

export interface Track {
  id: string;
  title: string;
  hasBacking: boolean;
  blocks: Block[];
  audioStems?: AudioStem[];
  midiCues?: MidiCue[];
  artist?: string;
  audioName?: string;
  audioPath?: string;
  audioDurSec?: number;
  defaultBpm?: number;
  defaultSig?: [number, number];
  backingVolume?: number;
  playbackRate?: number;
  offsetMs?: number;
  breakAfterSec?: number;
  loop?: boolean;
  precount?: boolean;
  precountClicks?: number;
  metadata?: TrackMetadata;
  presetControlMode?: PresetControlMode;
  pedalboardStartBankId?: string;
}

export interface PresetDestination {
  id: string;
  name: string;
  enabled: boolean;
  kind: 'midi' | 'mixloft';
  description?: string;
  mixoTargetId?: string;
  portName?: string;
  channel?: number;
  pcDisplayBase?: 0 | 1;
  muteProgram?: number;
  deviceProfile?: DeviceProfile;
  sceneController?: number;
  mixoBridgeTargetId?: string;
}

export interface PresetGroup {
  id: string;
  name: string;
  targetId: string;
  parentId?: string;
}
export type EffectGroup = PresetGroup;

export interface Preset {
  id: string;
  name: string;
  program: number;
  group: string;
  note?: string;
}

export interface Effect {
  id: string;
  name: string;
  cc: number;
  group: string;
}

export interface TrackOverride {
  disabledStemIds?: string[];
  enabledStemIds?: string[];
  presetControlMode?: PresetControlMode;
  pedalboardStartBankId?: string;
  blockPresetIds?: Record<string, string | null>;
}

export interface SetlistMode {
  id: string;
  name: string;
  trackOverrides: Record<string, TrackOverride>;
}

export interface Setlist {
  id: string;
  name: string;
  trackIds: string[];
  venue?: string;
  date?: string;
  defaultModeId?: string;
  modes?: SetlistMode[];
}

export interface PedalboardBank {
  id: string;
  name: string;
  presetIds: (string | null)[];
}

export interface Project {
  schemaVersion?: number;
  presetDestinations: PresetDestination[];
  presetGroups: PresetGroup[];
  presets: Preset[];
  effectGroups: EffectGroup[];
  effects: Effect[];
  tracks: Record<string, Track>;
  setlists: Setlist[];
  pedalboardBanks?: PedalboardBank[];
  pedalboardMode?: 'classic' | 'banks';
  pad?: string[];
  padMods?: string[];
}

/** Section length in seconds; never below 0.1 so a section stays selectable. */
export function blockDuration(block: Pick<Block, 'bars' | 'bpm' | 'sig'>): number {
  return Math.max(0.1, block.bars * (60 / block.bpm) * block.sig[0] * (4 / block.sig[1]));
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

export function hasOwn(obj: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(obj, key);
}

export function getOwn<T>(obj: Record<string, T> | undefined | null, key: string): T | undefined {
  return obj != null && hasOwn(obj, key) ? obj[key] : undefined;
}

/** Assigns an own data member even for keys like "__proto__". */
export function setOwn<T>(obj: Record<string, T>, key: string, value: T): void {
  if (key === '__proto__') {
    Object.defineProperty(obj, key, { value, enumerable: true, writable: true, configurable: true });
  } else {
    obj[key] = value;
  }
}

export function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

export function clamp(value: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, value));
}

/** Highest program number a destination accepts (the MK-300 counts to 160). */
export function programLimit(destination: PresetDestination | undefined): number {
  return destination?.kind === 'midi' && destination.deviceProfile === 'mvave-mk300' ? 160 : 128;
}

/**
 * The destination id of a group: the `targetId` of its top-level ancestor. The walk
 * stops at a group whose parent is missing and refuses to loop on a cycle.
 */
export function groupTargetId(groups: readonly PresetGroup[], groupId: string): string | undefined {
  const byId = new Map(groups.map((g) => [g.id, g]));
  let group = byId.get(groupId);
  const seen = new Set<string>();
  while (group && group.parentId && byId.has(group.parentId) && !seen.has(group.id)) {
    seen.add(group.id);
    group = byId.get(group.parentId);
  }
  return group?.targetId;
}

/**
 * An editor id: prefix + current milliseconds. When that id is already taken (two
 * records made within one millisecond) the next free millisecond is used, since
 * duplicate ids would make the project fail validation on its next import.
 */
export function timeId(prefix: string, taken: Iterable<string> = [], now: number = Date.now()): string {
  const used = taken instanceof Set ? (taken as Set<string>) : new Set(taken);
  let ms = Math.floor(now);
  while (used.has(prefix + ms)) ms += 1;
  return prefix + ms;
}

/** Moves the element at `from` to index `to` (drag-and-drop reordering). */
export function arrayMove<T>(list: readonly T[], from: number, to: number): T[] {
  const out = list.slice();
  if (from < 0 || from >= out.length || to < 0 || to >= out.length) return out;
  const [item] = out.splice(from, 1);
  out.splice(to, 0, item);
  return out;
}
