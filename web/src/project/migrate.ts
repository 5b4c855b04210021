// Brings stored or imported projects of any older shape to the current schema, and
// produces the portable form (no local file paths) that leaves this computer.
//
//   migrateProject(project, oldPortName)  -> Project at the current schema; run it on the
//       stored project at start (oldPortName = loadLegacyMidiPort() of persistence/) and
//       on every project that replaces the current one.
//   serializeProjectForStorage(project)    -> portable form for backups, cloud and shares.
//   withLocalAudioPaths(incoming, current) -> incoming in portable form with this
//       computer's paths re-attached by file name.
//   attachAudioPaths(project, pairs)       -> project with the given (file name, path) pairs.
//
// Migration is idempotent: running it on its own output changes nothing, down to the
// serialised text (the save routine compares texts).

import {
  DEFAULT_EFFECT_GROUP_ID,
  DEFAULT_MIDI_DESTINATION_ID,
  DEVICE_PROFILES,
  SCHEMA_VERSION,
  CUE_TRIGGERS,
  blockDuration,
  clamp,
  isFiniteNumber,
  isPlainObject,
  setOwn,
  type AudioStem,
  type Block,
  type Effect,
  type EffectGroup,
  type MidiCue,
  type MidiMessage,
  type PedalboardBank,
  type Project,
  type PresetDestination,
  type PresetGroup,
  type Track,
} from './model';
import { cleanSetlistModes } from './modes';

// Older documents carry members and shapes the current types do not describe.
// eslint-disable-next-line @typescript-eslint/no-explicit-any -- read member by member before validation
type Loose = Record<string, any>;

export const EMPTY_PROJECT: Readonly<Project> = Object.freeze({
  presetDestinations: [],
  presetGroups: [],
  presets: [],
  effectGroups: [],
  effects: [],
  tracks: {},
  setlists: [],
  pad: [],
  padMods: [],
}) as Readonly<Project>;

const MIGRATION_BLOCK_WORD = 'Блок';
const LEGACY_STEM_NAME = 'Основной минус';

const roundClamp = (v: unknown, lo: number, hi: number, fallback: number): number =>
  isFiniteNumber(v) ? clamp(Math.round(v), lo, hi) : fallback;

/** The track's tempo: its own, else the most frequent block tempo, else the first block's, else 120. */
export function trackDefaultBpm(track: Pick<Track, 'defaultBpm' | 'blocks'>): number {
  if (track.defaultBpm !== undefined) return track.defaultBpm;
  const blocks = Array.isArray(track.blocks) ? track.blocks : [];
  const counts = new Map<number, number>();
  let best: number | undefined;
  let bestCount = 0;
  for (const b of blocks) {
    if (!isFiniteNumber(b?.bpm)) continue;
    const n = (counts.get(b.bpm) ?? 0) + 1;
    counts.set(b.bpm, n);
    if (n > bestCount) {
      best = b.bpm;
      bestCount = n;
    }
  }
  return best ?? blocks[0]?.bpm ?? 120;
}

/** The track's meter: its own, else the first block's, else 4/4. */
export function trackDefaultSig(track: Pick<Track, 'defaultSig' | 'blocks'>): [number, number] {
  if (track.defaultSig !== undefined) return track.defaultSig;
  const first = Array.isArray(track.blocks) ? track.blocks[0] : undefined;
  return Array.isArray(first?.sig) ? [first.sig[0], first.sig[1]] : [4, 4];
}

const DEFAULT_NAME = /^(?:блок|block|\s|\d)*$/i;
const DEFAULT_PHRASES = ['название блока', 'block name'];

function isDefaultBlockName(name: unknown): boolean {
  if (typeof name !== 'string') return true;
  const trimmed = name.trim();
  return trimmed === '' || DEFAULT_NAME.test(trimmed) || DEFAULT_PHRASES.includes(trimmed.toLowerCase());
}

export function renumberBlocks<B extends Pick<Block, 'name'>>(blocks: readonly B[], word: string): B[] {
  return blocks.map((block, i) => {
    if (!isDefaultBlockName(block.name)) return block;
    const name = `${word} ${i + 1}`;
    return block.name === name ? block : { ...block, name };
  });
}

function normalizeMessage(raw: unknown): MidiMessage {
  const m: Loose = isPlainObject(raw) ? raw : {};
  const out: Loose =
    m.kind === 'pc'
      ? { kind: 'pc', program: roundClamp(m.program, 0, 159, 0) }
      : { kind: 'cc', controller: roundClamp(m.controller, 0, 127, 0), value: roundClamp(m.value, 0, 127, 0) };
  if (m.channel !== undefined) out.channel = roundClamp(m.channel, 1, 16, 1);
  return out as MidiMessage;
}

export function normalizeMidiCues(track: Pick<Track, 'midiCues'>): MidiCue[] {
  const raw: unknown = track.midiCues;
  if (!Array.isArray(raw)) return [];
  const out: MidiCue[] = [];
  for (const entry of raw) {
    if (!isPlainObject(entry) || typeof entry.id !== 'string' || !Array.isArray(entry.messages)) continue;
    const c: Loose = { ...entry };
    const stored = c.trigger;
    const trigger = CUE_TRIGGERS.includes(stored) ? stored : 'timeline';
    c.name = typeof c.name === 'string' ? c.name : '';
    c.destinationId = typeof c.destinationId === 'string' ? c.destinationId : '';
    c.trigger = trigger;
    // A cue whose trigger was unreadable becomes an untimed timeline cue: giving it 0 s would
    // fire it at the song start. An untimed cue stays untimed, so a second pass changes nothing.
    if (stored === 'timeline' && c.atSec !== undefined) c.atSec = Math.max(0, isFiniteNumber(c.atSec) ? c.atSec : 0);
    else delete c.atSec;
    if (!(stored === 'block' && typeof c.blockId === 'string')) delete c.blockId;
    c.behavior = c.behavior === 'pulse' ? 'pulse' : 'state';
    if (typeof c.pedalId !== 'string') delete c.pedalId;
    if (c.manualBehavior === 'press' || c.manualBehavior === 'toggle') {
      // kept as stored
    } else if (trigger === 'manual') c.manualBehavior = 'hold';
    else delete c.manualBehavior;
    c.messages = entry.messages.map(normalizeMessage);
    if (Array.isArray(c.releaseMessages)) c.releaseMessages = c.releaseMessages.map(normalizeMessage);
    else delete c.releaseMessages;
    out.push(c as MidiCue);
  }
  return out;
}

export function migrateTrack(input: Track): Track {
  const t: Loose = input;
  const blocksIn: Loose[] = Array.isArray(t.blocks) ? t.blocks.filter(isPlainObject) : [];

  // 1, 2
  const defaultBpm = trackDefaultBpm({ defaultBpm: t.defaultBpm, blocks: blocksIn as Block[] });
  const defaultSig = trackDefaultSig({ defaultSig: t.defaultSig, blocks: blocksIn as Block[] });

  // 3
  let stemsIn: Loose[];
  if (Array.isArray(t.audioStems) && t.audioStems.length > 0) {
    stemsIn = t.audioStems.filter(isPlainObject);
  } else if (typeof t.audioName === 'string' && t.audioName !== '') {
    const legacy: Loose = { id: `${t.id}-main`, name: LEGACY_STEM_NAME, fileName: t.audioName };
    if (typeof t.audioPath === 'string') legacy.path = t.audioPath;
    Object.assign(legacy, { enabled: true, volume: 1, offsetMs: 0 });
    stemsIn = [legacy];
  } else {
    stemsIn = [];
  }
  const audioStems = stemsIn.map((s) => {
    const { outputBus, ...stem } = s;
    if (stem.solo === undefined) stem.solo = false;
    if (stem.offsetMs === undefined) stem.offsetMs = 0;
    if (stem.outputId === undefined) {
      stem.outputId = outputBus === 'both' ? '*' : outputBus === 'iem' ? 'output-2' : 'output-1';
    }
    return stem as AudioStem;
  });
  const stemIds = new Set(audioStems.map((s) => s.id));

  // 4
  let blocks = blocksIn.map((b) => {
    const { presetVolume: _dropped, ...block } = b;
    block.mutedStemIds = Array.isArray(b.mutedStemIds) ? b.mutedStemIds.filter((id: unknown) => stemIds.has(id as string)) : [];
    return block as Block;
  });
  blocks = renumberBlocks(blocks, MIGRATION_BLOCK_WORD);

  // 5
  if (isFiniteNumber(t.audioDurSec) && blocks.some((b) => !isFiniteNumber(b.startSec))) {
    const dur = t.audioDurSec;
    let time = 0;
    blocks = blocks.map((b) => {
      const startSec = isFiniteNumber(b.startSec) ? b.startSec : Math.min(time, dur);
      time = startSec + blockDuration(b);
      return b.startSec === startSec ? b : { ...b, startSec };
    });
  }

  // 6
  return {
    ...(t as Track),
    defaultBpm,
    defaultSig,
    audioStems,
    blocks,
    midiCues: normalizeMidiCues(t),
    hasBacking: audioStems.length > 0 || t.hasBacking === true,
    playbackRate: clamp(isFiniteNumber(t.playbackRate) ? t.playbackRate : 1, 0.5, 1.25),
    breakAfterSec: roundClamp(t.breakAfterSec, 0, 600, 0),
    presetControlMode:
      t.presetControlMode === 'pedalboard' || t.presetControlMode === 'midi-script' ? t.presetControlMode : 'automatic',
  };
}

function defaultMidiDestination(oldPortName: string): PresetDestination {
  return {
    id: DEFAULT_MIDI_DESTINATION_ID,
    name: oldPortName || 'MIDI',
    kind: 'midi',
    description: '',
    enabled: oldPortName !== '',
    portName: oldPortName,
    channel: 1,
    pcDisplayBase: 1,
    // Set here as well so the next normalisation finds nothing to add.
    deviceProfile: 'generic',
  };
}

export function normalizePresetDestinations(
  project: Partial<Project>,
  oldPortName: string,
): { presetDestinations: PresetDestination[]; presetGroups: PresetGroup[] } {
  const p: Loose = project;
  const source: unknown[] = Array.isArray(p.presetDestinations)
    ? p.presetDestinations
    : Array.isArray(p.midiTargets)
      ? p.midiTargets
      : [];
  let mixloftCount = 0;
  const presetDestinations: PresetDestination[] = [];
  for (const entry of source) {
    if (!isPlainObject(entry) || typeof entry.id !== 'string') continue;
    const d: Loose = { ...entry };
    if (entry.kind === 'mixloft') {
      mixloftCount += 1;
      d.kind = 'mixloft';
      d.name = mixloftCount === 1 ? 'Mixloft' : `Mixloft ${mixloftCount}`;
      d.description = '';
      d.enabled = typeof entry.enabled === 'boolean' ? entry.enabled : true;
      d.mixoTargetId = typeof entry.mixoTargetId === 'string' && entry.mixoTargetId !== '' ? entry.mixoTargetId : 'default';
    } else {
      const portName = typeof entry.portName === 'string' ? entry.portName : '';
      const profile = DEVICE_PROFILES.includes(entry.deviceProfile as never) ? entry.deviceProfile : 'generic';
      d.kind = 'midi';
      d.name = typeof entry.name === 'string' && entry.name.trim() !== '' ? entry.name : portName || 'MIDI';
      d.description = typeof entry.description === 'string' ? entry.description : '';
      d.enabled = typeof entry.enabled === 'boolean' ? entry.enabled : portName !== '';
      d.portName = portName;
      d.channel = roundClamp(entry.channel, 1, 16, 1);
      d.pcDisplayBase = entry.pcDisplayBase === 0 ? 0 : 1;
      if (isFiniteNumber(entry.muteProgram)) {
        d.muteProgram = clamp(Math.round(entry.muteProgram), 1, profile === 'mvave-mk300' ? 160 : 128);
      } else delete d.muteProgram;
      d.deviceProfile = profile;
      if (isFiniteNumber(entry.sceneController)) d.sceneController = clamp(Math.round(entry.sceneController), 0, 127);
      else delete d.sceneController;
      if (typeof entry.mixoBridgeTargetId !== 'string') delete d.mixoBridgeTargetId;
    }
    presetDestinations.push(d as PresetDestination);
  }

  const groupsIn: Loose[] = Array.isArray(p.presetGroups)
    ? p.presetGroups.filter((g: unknown) => isPlainObject(g) && typeof g.id === 'string')
    : [];
  const presetsIn: unknown[] = Array.isArray(p.presets) ? p.presets : [];
  // Only when the list is empty: otherwise every migration would add another default.
  if (presetDestinations.length === 0 && (oldPortName !== '' || groupsIn.length > 0 || presetsIn.length > 0)) {
    presetDestinations.push(defaultMidiDestination(oldPortName));
  }

  const destinationIds = new Set(presetDestinations.map((d) => d.id));
  const firstDestination = presetDestinations[0]?.id ?? '';
  const storedGroupIds = new Set(groupsIn.map((g) => g.id as string));
  const presetGroups = groupsIn.map((g) => {
    const group: PresetGroup = {
      id: g.id,
      name: typeof g.name === 'string' ? g.name : '',
      targetId: destinationIds.has(g.targetId) ? g.targetId : firstDestination,
    };
    if (typeof g.parentId === 'string' && g.parentId !== g.id && storedGroupIds.has(g.parentId)) group.parentId = g.parentId;
    return group;
  });
  return { presetDestinations, presetGroups };
}

export function normalizeEffectGroups(project: Partial<Project>): { effectGroups: EffectGroup[]; effects: Effect[] } {
  const p: Loose = project;
  const destinations: Loose[] = Array.isArray(p.presetDestinations) ? p.presetDestinations : [];
  const destinationIds = new Set(destinations.map((d) => d?.id));
  const firstDestination: string = destinations[0]?.id ?? '';
  let effectGroups: EffectGroup[] = [];
  for (const g of Array.isArray(p.effectGroups) ? p.effectGroups : []) {
    if (!isPlainObject(g) || typeof g.id !== 'string') continue;
    const group: EffectGroup = {
      id: g.id,
      name: typeof g.name === 'string' ? g.name : '',
      targetId: typeof g.targetId === 'string' && destinationIds.has(g.targetId) ? g.targetId : firstDestination,
    };
    if (typeof g.parentId === 'string' && g.parentId !== g.id) group.parentId = g.parentId;
    effectGroups.push(group);
  }
  const effectsIn: Loose[] = Array.isArray(p.effects) ? p.effects.filter(isPlainObject) : [];
  if (effectGroups.length === 0 && effectsIn.length > 0) {
    effectGroups.push({ id: DEFAULT_EFFECT_GROUP_ID, name: 'Модификации', targetId: firstDestination });
  }
  const groupIds = new Set(effectGroups.map((g) => g.id));
  const firstGroup = effectGroups[0]?.id ?? '';
  const effects = effectsIn.map((e) => ({ ...e, group: groupIds.has(e.group) ? e.group : firstGroup }) as Effect);
  effectGroups = effectGroups.map((g) => {
    if (g.parentId === undefined || groupIds.has(g.parentId)) return g;
    const { parentId: _gone, ...rest } = g;
    return rest;
  });
  return { effectGroups, effects };
}

const emptyBank = (position: number, presetIds: (string | null)[] = [null, null, null, null]): PedalboardBank => ({
  id: `pedal-bank-${position}`,
  name: `Банк ${position}`,
  presetIds,
});

/** A bank still carrying its made-up name ("Банк 2") is named with the interface's own word for a bank. */
export function bankLabel(name: string, bankWord: string): string {
  const made = /^Банк (\d+)$/.exec(name);
  return made ? `${bankWord} ${made[1]}` : name;
}

export function projectBanks(project: Partial<Project>): PedalboardBank[] {
  const stored: unknown = project.pedalboardBanks;
  if (Array.isArray(stored) && stored.length > 0) {
    return stored.map((raw, i) => {
      const b: Loose = isPlainObject(raw) ? raw : {};
      const ids: unknown[] = Array.isArray(b.presetIds) ? b.presetIds : [];
      return {
        id: typeof b.id === 'string' && b.id !== '' ? b.id : `pedal-bank-${i + 1}`,
        name: typeof b.name === 'string' && b.name.trim() !== '' ? b.name : `Банк ${i + 1}`,
        presetIds: [0, 1, 2, 3].map((k) => (typeof ids[k] === 'string' ? (ids[k] as string) : null)),
      };
    });
  }
  const pad = (Array.isArray(project.pad) ? project.pad : []).filter((id): id is string => typeof id === 'string');
  if (pad.length === 0) return [emptyBank(1)];
  const banks: PedalboardBank[] = [];
  for (let i = 0; i < pad.length; i += 4) {
    const slots: (string | null)[] = pad.slice(i, i + 4);
    while (slots.length < 4) slots.push(null);
    banks.push(emptyBank(banks.length + 1, slots));
  }
  return banks;
}

export function migrateProject(project: Project | Record<string, unknown>, oldPortName = ''): Project {
  const p: Loose = isPlainObject(project) ? project : {};
  // 1
  const tracks: Record<string, Track> = {};
  if (isPlainObject(p.tracks)) {
    for (const [key, track] of Object.entries(p.tracks)) {
      if (isPlainObject(track)) setOwn(tracks, key, migrateTrack(track as unknown as Track));
    }
  }
  // 2, 3
  const { presetDestinations, presetGroups } = normalizePresetDestinations(p, oldPortName);
  const stage: Loose = {
    ...p,
    presetDestinations,
    presetGroups,
    presets: Array.isArray(p.presets) ? p.presets : [],
    tracks,
    setlists: Array.isArray(p.setlists) ? p.setlists : [],
    schemaVersion: SCHEMA_VERSION,
    pedalboardBanks: projectBanks(p),
    pedalboardMode: p.pedalboardMode === 'classic' ? 'classic' : 'banks',
  };
  // 4
  const { effectGroups, effects } = normalizeEffectGroups(stage);
  stage.effectGroups = effectGroups;
  stage.effects = effects;
  // 5
  return cleanSetlistModes(stage as Project);
}

export function dropMissingPresets(project: Project): Project {
  const ids = new Set(project.presets.map((p) => p.id));
  const tracks: Record<string, Track> = {};
  for (const [key, track] of Object.entries(project.tracks)) {
    const blocks = track.blocks.map((b) => (b.presetId !== null && !ids.has(b.presetId) ? { ...b, presetId: null } : b));
    setOwn(tracks, key, blocks.some((b, i) => b !== track.blocks[i]) ? { ...track, blocks } : track);
  }
  const out: Project = { ...project, tracks };
  if (Array.isArray(project.pad)) out.pad = project.pad.filter((id) => ids.has(id));
  if (Array.isArray(project.pedalboardBanks)) {
    out.pedalboardBanks = project.pedalboardBanks.map((bank) => ({
      ...bank,
      presetIds: bank.presetIds.map((id) => (id !== null && ids.has(id) ? id : null)),
    }));
  }
  return cleanSetlistModes(out);
}

function withoutLocalPaths(track: Track): Track {
  const { audioPath: _path, ...rest } = track;
  if (Array.isArray(track.audioStems)) {
    rest.audioStems = track.audioStems.map(({ path: _p, ...stem }) => stem);
  }
  return rest;
}

export function serializeProjectForStorage(project: Project): Project {
  const cleaned = cleanSetlistModes(project);
  const tracks: Record<string, Track> = {};
  for (const [key, track] of Object.entries(cleaned.tracks)) setOwn(tracks, key, withoutLocalPaths(track));
  return { ...cleaned, schemaVersion: SCHEMA_VERSION, tracks };
}

const fileKey = (name: string) => name.toLocaleLowerCase();

export function withLocalAudioPaths(incoming: Project, current: Project): Project {
  const stemPaths = new Map<string, string>();
  const trackPaths = new Map<string, string>();
  for (const track of Object.values(current.tracks)) {
    if (track.audioName && track.audioPath) trackPaths.set(fileKey(track.audioName), track.audioPath);
    for (const stem of track.audioStems ?? []) {
      if (stem.fileName && stem.path) stemPaths.set(fileKey(stem.fileName), stem.path);
    }
  }
  const portable = serializeProjectForStorage(incoming);
  const tracks: Record<string, Track> = {};
  for (const [key, track] of Object.entries(portable.tracks)) {
    const out: Track = { ...track };
    const audioPath = track.audioName ? trackPaths.get(fileKey(track.audioName)) : undefined;
    if (audioPath !== undefined) out.audioPath = audioPath;
    if (Array.isArray(track.audioStems)) {
      out.audioStems = track.audioStems.map((stem) => {
        const path = stem.fileName ? stemPaths.get(fileKey(stem.fileName)) : undefined;
        return path === undefined ? stem : { ...stem, path };
      });
    }
    setOwn(tracks, key, out);
  }
  return { ...portable, tracks };
}

export function attachAudioPaths(project: Project, pairs: Iterable<readonly [string, string]>): Project {
  const table = new Map<string, string>();
  for (const [name, path] of pairs) table.set(fileKey(name), path);
  const tracks: Record<string, Track> = {};
  for (const [key, track] of Object.entries(project.tracks)) {
    const out: Track = { ...track };
    if (Array.isArray(track.audioStems)) {
      out.audioStems = track.audioStems.map((stem) => {
        const path = typeof stem.fileName === 'string' ? table.get(fileKey(stem.fileName)) : undefined;
        return path === undefined ? stem : { ...stem, path };
      });
    }
    const name = track.audioName ?? track.audioStems?.[0]?.fileName;
    const audioPath = typeof name === 'string' ? table.get(fileKey(name)) : undefined;
    if (audioPath !== undefined) out.audioPath = audioPath;
    setOwn(tracks, key, out);
  }
  return { ...project, tracks };
}
