// Gatekeeper for projects that arrive from outside (backup files, the cloud
// repertoire, shared repertoires). A non-null result still has to be migrated.
//
// An optional member that is present with the value null is refused unless null is
// one of its listed values; schemaVersion and the six top-level lists treat null as
// absent.

import {
  CUE_TRIGGERS,
  DEVICE_PROFILES,
  PRESET_CONTROL_MODES,
  SCHEMA_VERSION,
  getOwn,
  isFiniteNumber,
  isPlainObject,
  programLimit,
  setOwn,
  type Project,
  type PresetDestination,
  type Track,
} from './model';

type Rec = Record<string, unknown>;

const isString = (v: unknown): v is string => typeof v === 'string';
const isBool = (v: unknown): v is boolean => typeof v === 'boolean';
const isInt = (v: unknown, lo: number, hi: number): v is number => isFiniteNumber(v) && Number.isInteger(v) && v >= lo && v <= hi;
const opt = (v: unknown, check: (v: unknown) => boolean): boolean => v === undefined || check(v);
const stringArray = (v: unknown): v is string[] => Array.isArray(v) && v.every(isString);
const oneOf = (values: readonly unknown[]) => (v: unknown) => values.includes(v);

function validMessage(v: unknown): boolean {
  if (!isPlainObject(v)) return false;
  if (!opt(v.channel, (c) => isInt(c, 1, 16))) return false;
  if (v.kind === 'pc') return isInt(v.program, 0, 159);
  if (v.kind === 'cc') return isInt(v.controller, 0, 127) && isInt(v.value, 0, 127);
  return false;
}

const messageList = (v: unknown) => Array.isArray(v) && v.every(validMessage);

function validCue(v: unknown): boolean {
  return (
    isPlainObject(v) &&
    isString(v.id) &&
    isString(v.name) &&
    isString(v.destinationId) &&
    CUE_TRIGGERS.includes(v.trigger as never) &&
    opt(v.atSec, (n) => isFiniteNumber(n) && n >= 0) &&
    opt(v.pedalId, isString) &&
    opt(v.manualBehavior, oneOf(['press', 'hold', 'toggle'])) &&
    opt(v.blockId, isString) &&
    opt(v.behavior, oneOf(['state', 'pulse'])) &&
    messageList(v.messages) &&
    opt(v.releaseMessages, messageList)
  );
}

function validStem(v: unknown): boolean {
  return (
    isPlainObject(v) &&
    isString(v.id) &&
    isString(v.name) &&
    isString(v.fileName) &&
    isBool(v.enabled) &&
    isFiniteNumber(v.volume) &&
    opt(v.path, isString) &&
    opt(v.outputId, isString) &&
    opt(v.offsetMs, isFiniteNumber) &&
    opt(v.solo, isBool)
  );
}

const positive = (v: unknown) => isFiniteNumber(v) && v > 0;

function validBlock(v: unknown): boolean {
  return (
    isPlainObject(v) &&
    isString(v.id) &&
    isString(v.name) &&
    positive(v.bars) &&
    positive(v.bpm) &&
    Array.isArray(v.sig) &&
    v.sig.length === 2 &&
    v.sig.every((n) => isFiniteNumber(n) && Number.isInteger(n) && n > 0) &&
    (v.presetId === null || isString(v.presetId)) &&
    isPlainObject(v.overrides) &&
    Object.values(v.overrides).every(isBool) &&
    opt(v.lyrics, isString) &&
    opt(v.startSec, (n) => isFiniteNumber(n) && n >= 0) &&
    opt(v.presetLeadSec, (n) => isFiniteNumber(n) && n >= 0 && n <= 10) &&
    opt(v.mutedStemIds, stringArray)
  );
}

function validTrack(v: unknown, key: string): v is Track {
  return (
    isPlainObject(v) &&
    v.id === key &&
    isString(v.title) &&
    isBool(v.hasBacking) &&
    Array.isArray(v.blocks) &&
    v.blocks.every(validBlock) &&
    opt(v.audioStems, (s) => Array.isArray(s) && s.every(validStem)) &&
    opt(v.midiCues, (c) => Array.isArray(c) && c.every(validCue)) &&
    opt(v.artist, isString) &&
    opt(v.audioName, isString) &&
    opt(v.audioPath, isString) &&
    opt(v.audioDurSec, isFiniteNumber) &&
    opt(v.defaultBpm, isFiniteNumber) &&
    opt(v.defaultSig, (s) => Array.isArray(s) && s.length === 2 && s.every(positive)) &&
    opt(v.backingVolume, isFiniteNumber) &&
    opt(v.playbackRate, isFiniteNumber) &&
    opt(v.offsetMs, isFiniteNumber) &&
    opt(v.breakAfterSec, isFiniteNumber)
  );
}

function validDestination(v: unknown): boolean {
  if (!isPlainObject(v)) return false;
  if (!(isString(v.id) && isString(v.name) && isBool(v.enabled))) return false;
  const common =
    opt(v.pcDisplayBase, oneOf([0, 1])) &&
    opt(v.muteProgram, (n) => isInt(n, 1, 160)) &&
    opt(v.deviceProfile, oneOf(DEVICE_PROFILES)) &&
    opt(v.sceneController, (n) => isInt(n, 0, 127)) &&
    opt(v.mixoBridgeTargetId, isString);
  if (!common) return false;
  if (v.kind === 'mixloft') {
    return isString(v.mixoTargetId) && opt(v.portName, isString) && opt(v.channel, (n) => isInt(n, 1, 16));
  }
  if (v.kind === 'midi') {
    return isString(v.portName) && isInt(v.channel, 1, 16) && opt(v.mixoTargetId, isString);
  }
  return false;
}

const validGroup = (v: unknown) =>
  isPlainObject(v) && isString(v.id) && isString(v.name) && isString(v.targetId) && opt(v.parentId, isString);

const validPreset = (v: unknown) =>
  isPlainObject(v) &&
  isString(v.id) &&
  isString(v.name) &&
  isInt(v.program, 1, 160) &&
  isString(v.group) &&
  opt(v.note, isString);

const validEffect = (v: unknown) =>
  isPlainObject(v) && isString(v.id) && isString(v.name) && isInt(v.cc, 0, 127) && isString(v.group);

function validOverride(v: unknown): boolean {
  return (
    isPlainObject(v) &&
    opt(v.disabledStemIds, stringArray) &&
    opt(v.enabledStemIds, stringArray) &&
    opt(v.presetControlMode, oneOf(PRESET_CONTROL_MODES)) &&
    opt(v.pedalboardStartBankId, isString) &&
    opt(v.blockPresetIds, (b) => isPlainObject(b) && Object.values(b).every((p) => p === null || isString(p)))
  );
}

const validMode = (v: unknown) =>
  isPlainObject(v) &&
  isString(v.id) &&
  isString(v.name) &&
  isPlainObject(v.trackOverrides) &&
  Object.values(v.trackOverrides).every(validOverride);

const validSetlist = (v: unknown) =>
  isPlainObject(v) &&
  isString(v.id) &&
  isString(v.name) &&
  stringArray(v.trackIds) &&
  opt(v.venue, isString) &&
  opt(v.date, isString) &&
  opt(v.defaultModeId, isString) &&
  opt(v.modes, (m) => Array.isArray(m) && m.every(validMode));

const validBank = (v: unknown) =>
  isPlainObject(v) &&
  isString(v.id) &&
  isString(v.name) &&
  Array.isArray(v.presetIds) &&
  v.presetIds.every((p) => p === null || isString(p));

function uniqueIds(list: readonly Rec[]): boolean {
  return new Set(list.map((r) => r.id)).size === list.length;
}

/** Ids unique, targets known, parents known and not self, and no cycle. */
function isForest(groups: readonly Rec[], destinationIds: Set<string>): boolean {
  if (!uniqueIds(groups)) return false;
  const byId = new Map(groups.map((g) => [g.id as string, g]));
  for (const g of groups) {
    if (!destinationIds.has(g.targetId as string)) return false;
    const parent = g.parentId as string | undefined;
    if (parent && (parent === g.id || !byId.has(parent))) return false;
  }
  for (const g of groups) {
    const seen = new Set<string>();
    let cur: Rec | undefined = g;
    while (cur) {
      if (seen.has(cur.id as string)) return false;
      seen.add(cur.id as string);
      cur = cur.parentId ? byId.get(cur.parentId as string) : undefined;
    }
  }
  return true;
}

export interface ValidateOptions {
  /** false when only library or pedalboard sections are checked against a project without songs */
  requireTracks?: boolean;
}

interface Shaped {
  value: Rec;
  tracks: Record<string, Track>;
  lists: Record<string, Rec[]>;
}

// Steps 1, 2, 3, 5 and 9: every record well formed, nothing about references between them.
function wellFormed(value: unknown): Shaped | null {
  // 1
  if (!isPlainObject(value) || !isPlainObject(value.tracks)) return null;
  // 2
  const version = value.schemaVersion ?? 0;
  if (!isInt(version, 0, SCHEMA_VERSION)) return null;
  // 3
  const tracks: Record<string, Track> = {};
  for (const [key, track] of Object.entries(value.tracks)) {
    if (!validTrack(track, key)) return null;
    setOwn(tracks, key, track);
  }
  // 5
  const lists: Record<string, Rec[]> = {};
  const checks: [string, (v: unknown) => boolean][] = [
    ['presetDestinations', validDestination],
    ['presetGroups', validGroup],
    ['presets', validPreset],
    ['effectGroups', validGroup],
    ['effects', validEffect],
    ['setlists', validSetlist],
  ];
  for (const [name, check] of checks) {
    const list = value[name] ?? [];
    if (!Array.isArray(list) || !list.every(check)) return null;
    lists[name] = list as Rec[];
  }
  // 9
  if (value.pedalboardBanks !== undefined) {
    if (!Array.isArray(value.pedalboardBanks) || !value.pedalboardBanks.every(validBank)) return null;
  }
  if (!opt(value.pad, stringArray) || !opt(value.padMods, stringArray)) return null;
  if (!opt(value.pedalboardMode, oneOf(['classic', 'banks']))) return null;
  return { value, tracks, lists };
}

/**
 * A project this front end kept itself (local storage), after migration: every record must be
 * well formed before a view reads it, but it may have no songs, and references between records
 * are the editor's to keep (a deleted block may still be named by a cue), so they are not checked.
 */
export function isWellFormedProject(value: unknown): value is Project {
  return wellFormed(value) !== null;
}

export function validateProject(value: unknown, options: ValidateOptions = {}): Project | null {
  const requireTracks = options.requireTracks ?? true;
  const shaped = wellFormed(value);
  if (!shaped) return null;
  const { tracks, lists } = shaped;
  // 4
  if (requireTracks && Object.keys(tracks).length === 0) return null;
  const { presetDestinations, presetGroups, presets, effectGroups, effects, setlists } = lists;
  // 6
  if (![presetDestinations, presets, effects, setlists].every(uniqueIds)) return null;
  const destinations = new Map(presetDestinations.map((d) => [d.id as string, d as unknown as PresetDestination]));
  const destinationIds = new Set(destinations.keys());
  if (!isForest(presetGroups, destinationIds) || !isForest(effectGroups, destinationIds)) return null;
  const presetGroupById = new Map(presetGroups.map((g) => [g.id as string, g]));
  const topTarget = (groupId: string): string => {
    let g = presetGroupById.get(groupId)!;
    while (g.parentId && presetGroupById.has(g.parentId as string)) g = presetGroupById.get(g.parentId as string)!;
    return g.targetId as string;
  };
  for (const p of presets) {
    if (!presetGroupById.has(p.group as string)) return null;
    if ((p.program as number) > programLimit(destinations.get(topTarget(p.group as string)))) return null;
  }
  const effectGroupIds = new Set(effectGroups.map((g) => g.id));
  if (!effects.every((e) => effectGroupIds.has(e.group))) return null;
  for (const d of destinations.values()) {
    if (d.kind === 'midi' && d.muteProgram !== undefined && d.muteProgram > programLimit(d)) return null;
  }
  // 7
  for (const track of Object.values(tracks)) {
    const blocks = track.blocks;
    const stems = track.audioStems ?? [];
    const cues = track.midiCues ?? [];
    if (![blocks, stems, cues].every((l) => uniqueIds(l as unknown as Rec[]))) return null;
    const blockIds = new Set(blocks.map((b) => b.id));
    for (const cue of cues) {
      if (!destinationIds.has(cue.destinationId)) return null;
      if (cue.trigger === 'block' && (cue.blockId === undefined || !blockIds.has(cue.blockId))) return null;
    }
  }
  // 8
  const presetIds = new Set(presets.map((p) => p.id));
  for (const s of setlists) {
    const modes = (s.modes ?? []) as Rec[];
    if (!uniqueIds(modes)) return null;
    if (s.defaultModeId !== undefined && !modes.some((m) => m.id === s.defaultModeId)) return null;
    const listed = new Set(s.trackIds as string[]);
    for (const mode of modes) {
      for (const [trackId, o] of Object.entries(mode.trackOverrides as Rec)) {
        const track = getOwn(tracks, trackId);
        if (!track || !listed.has(trackId)) return null;
        const override = o as Rec;
        const stemIds = new Set((track.audioStems ?? []).map((st) => st.id));
        const stemLists = [override.disabledStemIds, override.enabledStemIds] as (string[] | undefined)[];
        if (!stemLists.every((l) => (l ?? []).every((id) => stemIds.has(id)))) return null;
        const blockIds = new Set(track.blocks.map((b) => b.id));
        for (const [blockId, presetId] of Object.entries((override.blockPresetIds ?? {}) as Rec)) {
          if (!blockIds.has(blockId)) return null;
          if (presetId !== null && !presetIds.has(presetId)) return null;
        }
      }
    }
  }
  // 10
  const input = shaped.value;
  const result: Project = {
    schemaVersion: SCHEMA_VERSION,
    presetDestinations: presetDestinations as unknown as Project['presetDestinations'],
    presetGroups: presetGroups as unknown as Project['presetGroups'],
    presets: presets as unknown as Project['presets'],
    effectGroups: effectGroups as unknown as Project['effectGroups'],
    effects: effects as unknown as Project['effects'],
    tracks,
    setlists: setlists as unknown as Project['setlists'],
  };
  if (input.pedalboardBanks !== undefined) result.pedalboardBanks = input.pedalboardBanks as Project['pedalboardBanks'];
  if (input.pedalboardMode !== undefined) result.pedalboardMode = input.pedalboardMode as Project['pedalboardMode'];
  if (input.pad !== undefined) result.pad = input.pad as string[];
  if (input.padMods !== undefined) result.padMods = input.padMods as string[];
  return result;
}
