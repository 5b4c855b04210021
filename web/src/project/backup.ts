// Backup files: chosen sections of the project written to a JSON document and restored
// from one (or from a whole project document of an older version). Reading and writing
// the files themselves is the persistence layer's.
//
//   createBackup(project, sections)        -> the document to write
//   parseBackup(value)                     -> what a read document offers
//   applyBackup(project, parsed, sections) -> the new project (hand it to replaceProject
//       in edit/, which migrates it); throws Error with the text to show.
//   currentSectionCounts(project)          -> the counts shown beside each section without a file

import { SCHEMA_VERSION, getOwn, isPlainObject, setOwn, type Project } from './model';
import { serializeProjectForStorage } from './migrate';
import { cleanSetlistModes } from './modes';
import { validateProject } from './validate';

export const BACKUP_SECTIONS = ['songs', 'presets', 'mods', 'pad'] as const;
export type BackupSection = (typeof BACKUP_SECTIONS)[number];
export type BackupSections = Record<BackupSection, boolean>;

export const ALL_BACKUP_SECTIONS: Readonly<BackupSections> = Object.freeze({ songs: true, presets: true, mods: true, pad: true });

export const BACKUP_FORMAT = 'gigwarden-backup';
export const BACKUP_FORMAT_VERSION = 1;

export const BACKUP_TEXTS = {
  notJson: 'Файл не является корректным JSON',
  notBackup: 'Файл не содержит резервную копию Gigwarden',
  unsupportedVersion: 'Версия резервной копии пока не поддерживается',
  noData: 'В резервной копии нет данных',
  noSections: 'В файле нет переносимых разделов',
  nothingChosen: 'Не выбран ни один раздел',
  corrupt: 'Данные в выбранных разделах повреждены или несовместимы',
} as const;

export interface BackupFile {
  format: typeof BACKUP_FORMAT;
  formatVersion: typeof BACKUP_FORMAT_VERSION;
  createdAt: string;
  schemaVersion: number;
  sections: BackupSection[];
  data: Record<string, unknown>;
}

export interface BackupCounts {
  songs: number;
  setlists: number;
  presets: number;
  mods: number;
  pad: number;
}

export interface ParsedBackup {
  fileName: string;
  data: Record<string, unknown>;
  available: BackupSections;
  createdAt: string | null;
  legacy: boolean;
  counts: BackupCounts;
}

export function defaultBackupFileName(now: Date = new Date()): string {
  return `gigwarden-backup-${now.toISOString().slice(0, 10)}.json`;
}

export function createBackup(project: Project, sections: BackupSections, now: Date = new Date()): BackupFile {
  const data: Record<string, unknown> = { schemaVersion: SCHEMA_VERSION };
  if (sections.songs) {
    data.tracks = serializeProjectForStorage(project).tracks;
    data.setlists = project.setlists;
  }
  if (sections.presets) {
    data.presets = project.presets;
    data.presetGroups = project.presetGroups;
    data.presetDestinations = project.presetDestinations;
  }
  if (sections.mods) {
    data.effects = project.effects;
    data.effectGroups = project.effectGroups;
  }
  if (sections.pad) {
    data.pedalboardBanks = project.pedalboardBanks ?? [];
    data.pedalboardMode = project.pedalboardMode ?? 'banks';
    data.pad = project.pad ?? [];
    data.padMods = project.padMods ?? [];
  }
  return {
    format: BACKUP_FORMAT,
    formatVersion: BACKUP_FORMAT_VERSION,
    createdAt: now.toISOString(),
    schemaVersion: SCHEMA_VERSION,
    sections: BACKUP_SECTIONS.filter((s) => sections[s]),
    data,
  };
}

const lengthOf = (v: unknown) => (Array.isArray(v) ? v.length : 0);

export function parseBackup(value: unknown): Omit<ParsedBackup, 'fileName'> {
  if (!isPlainObject(value)) throw new Error(BACKUP_TEXTS.notBackup);
  let data: Record<string, unknown>;
  let createdAt: string | null = null;
  let legacy = false;
  if (value.format === BACKUP_FORMAT) {
    if (value.formatVersion !== BACKUP_FORMAT_VERSION) throw new Error(BACKUP_TEXTS.unsupportedVersion);
    if (!isPlainObject(value.data)) throw new Error(BACKUP_TEXTS.noData);
    data = value.data;
    if (typeof value.createdAt === 'string') createdAt = value.createdAt;
  } else {
    data = value;
    legacy = true;
  }
  const available: BackupSections = {
    songs: isPlainObject(data.tracks),
    presets: Array.isArray(data.presets),
    mods: Array.isArray(data.effects),
    pad: [data.pedalboardBanks, data.pad, data.padMods].some(Array.isArray),
  };
  if (!BACKUP_SECTIONS.some((s) => available[s])) throw new Error(BACKUP_TEXTS.noSections);
  const banks = lengthOf(data.pedalboardBanks);
  return {
    data,
    available,
    createdAt,
    legacy,
    counts: {
      songs: isPlainObject(data.tracks) ? Object.keys(data.tracks).length : 0,
      setlists: lengthOf(data.setlists),
      presets: lengthOf(data.presets),
      mods: lengthOf(data.effects),
      pad: banks > 0 ? banks : lengthOf(data.pad),
    },
  };
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any -- a document of any shape, read member by member
type Loose = Record<string, any>;

const copyList = (v: unknown): unknown[] => (Array.isArray(v) ? structuredClone(v) : []);
const idSet = (list: unknown): Set<string> =>
  new Set((Array.isArray(list) ? list : []).filter(isPlainObject).map((r) => r.id as string));

function mapBlocks(track: unknown, change: (block: Loose) => void): void {
  if (!isPlainObject(track) || !Array.isArray(track.blocks)) return;
  for (const block of track.blocks) if (isPlainObject(block)) change(block);
}

export function applyBackup(
  project: Project,
  parsed: Pick<ParsedBackup, 'data' | 'available'>,
  sections: BackupSections,
): Project {
  // 1
  const use = Object.fromEntries(BACKUP_SECTIONS.map((s) => [s, sections[s] && parsed.available[s]])) as BackupSections;
  if (!BACKUP_SECTIONS.some((s) => use[s])) throw new Error(BACKUP_TEXTS.nothingChosen);
  let merged: Loose;
  try {
    // 2
    merged = structuredClone(project) as Loose;
    const file = parsed.data;
    // 3
    if (use.songs) {
      const tracks: Loose = {};
      for (const [key, raw] of Object.entries(structuredClone(file.tracks) as Loose)) {
        let track: unknown = raw;
        if (isPlainObject(track)) {
          const { audioPath: _local, ...rest } = track as Loose;
          if (Array.isArray(rest.audioStems)) {
            rest.audioStems = rest.audioStems.map((s: unknown) => {
              if (!isPlainObject(s)) return s;
              const { path: _p, ...stem } = s;
              return stem;
            });
          }
          track = rest;
        }
        mapBlocks(track, (b) => {
          if (!use.presets) b.presetId = null;
          if (!use.mods || !isPlainObject(b.overrides)) b.overrides = {};
        });
        setOwn(tracks, key, track);
      }
      merged.tracks = tracks;
      merged.setlists = copyList(file.setlists);
    }
    // 4
    if (use.presets) {
      merged.presets = copyList(file.presets);
      merged.presetGroups = copyList(file.presetGroups);
      merged.presetDestinations = copyList(file.presetDestinations);
    }
    // 5
    if (use.mods) {
      merged.effects = copyList(file.effects);
      merged.effectGroups = copyList(file.effectGroups);
    }
    // 6
    if (use.pad) {
      merged.pedalboardBanks = copyList(file.pedalboardBanks);
      merged.pad = copyList(file.pad);
      merged.padMods = copyList(file.padMods);
      merged.pedalboardMode = file.pedalboardMode === 'classic' ? 'classic' : 'banks';
    }
    // 7
    const trackMap: Loose = isPlainObject(merged.tracks) ? merged.tracks : {};
    const presetIds = idSet(merged.presets);
    const effectIds = idSet(merged.effects);
    if (Array.isArray(merged.setlists)) {
      for (const s of merged.setlists) {
        if (isPlainObject(s) && Array.isArray(s.trackIds)) {
          s.trackIds = s.trackIds.filter((id) => typeof id === 'string' && isPlainObject(getOwn(trackMap, id)));
        }
      }
    }
    for (const track of Object.values(trackMap)) {
      mapBlocks(track, (b) => {
        if (!(typeof b.presetId === 'string' && presetIds.has(b.presetId))) b.presetId = null;
        const overrides: Loose = {};
        if (isPlainObject(b.overrides)) {
          for (const [id, on] of Object.entries(b.overrides)) if (effectIds.has(id)) setOwn(overrides, id, on);
        }
        b.overrides = overrides;
      });
    }
    if (Array.isArray(merged.pad)) merged.pad = merged.pad.filter((id: unknown) => presetIds.has(id as string));
    if (Array.isArray(merged.padMods)) merged.padMods = merged.padMods.filter((id: unknown) => effectIds.has(id as string));
    if (Array.isArray(merged.pedalboardBanks)) {
      for (const bank of merged.pedalboardBanks) {
        if (isPlainObject(bank) && Array.isArray(bank.presetIds)) {
          bank.presetIds = bank.presetIds.map((id) => (typeof id === 'string' && presetIds.has(id) ? id : null));
        }
      }
    }
    // 8
    merged = cleanSetlistModes(merged as Project);
  } catch {
    throw new Error(BACKUP_TEXTS.corrupt);
  }
  // Songs are only required when they are what is being restored; otherwise a fresh
  // install could never take back its presets or pedalboard.
  const valid = validateProject(merged, { requireTracks: use.songs });
  if (!valid) throw new Error(BACKUP_TEXTS.corrupt);
  return valid;
}

export function currentSectionCounts(project: Project): BackupCounts {
  return {
    songs: Object.keys(project.tracks).length,
    setlists: project.setlists.length,
    presets: project.presets.length,
    mods: project.effects.length,
    pad: Array.isArray(project.pedalboardBanks) ? project.pedalboardBanks.length : (project.pad ?? []).length,
  };
}
