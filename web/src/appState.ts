// The frame's one seam to the project layer: record types, start-up loading, saving, backup
// restore and the editing operations the frame calls. Until the project module is available
// these are small local versions with the same storage keys and results.
import { useCallback, useEffect, useRef, useState } from 'react';

export interface Block {
  id: string;
  name: string;
  bars: number;
  bpm: number;
  sig: [number, number];
  presetId: string | null;
  overrides: Record<string, boolean>;
  presetLeadSec?: number;
  mutedStemIds?: string[];
  startSec?: number;
  lyrics?: string;
}

export interface AudioStem {
  id: string;
  name: string;
  fileName: string;
  enabled: boolean;
  volume: number;
  solo?: boolean;
}

export interface Track {
  id: string;
  title: string;
  hasBacking: boolean;
  blocks: Block[];
  audioStems?: AudioStem[];
  audioDurSec?: number;
  defaultBpm?: number;
  defaultSig?: [number, number];
  playbackRate?: number;
  breakAfterSec?: number;
  metadata?: { summary?: string; notes?: string };
}

export interface SetlistMode {
  id: string;
  name: string;
  trackOverrides: Record<string, unknown>;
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

export interface PresetDestination {
  id: string;
  name: string;
  enabled: boolean;
  kind: 'midi' | 'mixloft';
  portName?: string;
}

export interface Project {
  schemaVersion?: number;
  presetDestinations: PresetDestination[];
  presetGroups: unknown[];
  presets: unknown[];
  effectGroups: unknown[];
  effects: unknown[];
  tracks: Record<string, Track>;
  setlists: Setlist[];
  pedalboardBanks?: unknown[];
  pedalboardMode?: 'classic' | 'banks';
  pad?: string[];
  padMods?: string[];
}

const PROJECT_KEY = 'tennowick-data-v1';
const BACKUP_KEY = 'tennowick-data-v1-backup';
const LOCKED_KEY = 'gigwarden:locked-tracks';
export const SAVE_DELAY_MS = 500;

function emptyProject(): Project {
  return {
    schemaVersion: 3,
    presetDestinations: [],
    presetGroups: [],
    presets: [],
    effectGroups: [],
    effects: [],
    tracks: {},
    setlists: [],
    pedalboardBanks: [{ id: 'pedal-bank-1', name: 'Банк 1', presetIds: [null, null, null, null] }],
    pedalboardMode: 'banks',
    pad: [],
    padMods: [],
  };
}

function readUsable(key: string): Project | null {
  const text = localStorage.getItem(key);
  if (text === null) return null;
  try {
    const value = JSON.parse(text) as Partial<Project> | null;
    if (value && Array.isArray(value.setlists) && value.tracks && Array.isArray(value.presets)) {
      return value as Project;
    }
  } catch {
    // unreadable: fall through to the next source
  }
  return null;
}

const DEMO_SETLIST_IDS = new Set(['s-club', 's-fest', 's-reh']);

export function loadInitialProject(): Project {
  try {
    const stored = readUsable(PROJECT_KEY) ?? readUsable(BACKUP_KEY);
    if (!stored) return emptyProject();
    if (stored.setlists.length === 3 && stored.setlists.every((s) => DEMO_SETLIST_IDS.has(s.id))) {
      return emptyProject();
    }
    return { ...emptyProject(), ...stored, schemaVersion: 3 };
  } catch {
    return emptyProject();
  }
}

export function loadLockedTrackIds(): Set<string> {
  try {
    const value: unknown = JSON.parse(localStorage.getItem(LOCKED_KEY) ?? '[]');
    return new Set(Array.isArray(value) ? value.filter((id): id is string => typeof id === 'string') : []);
  } catch {
    return new Set();
  }
}

export function hasProjectBackup(): boolean {
  try {
    return !!localStorage.getItem(BACKUP_KEY);
  } catch {
    return false;
  }
}

export function restoreProjectBackup(): boolean {
  try {
    const text = localStorage.getItem(BACKUP_KEY);
    if (!text) return false;
    JSON.parse(text);
    localStorage.setItem(PROJECT_KEY, text);
    return true;
  } catch {
    return false;
  }
}

let pendingBackup: string | null = null;

function saveProject(project: Project): { saved: boolean; backupSaved: boolean } {
  let backupSaved = true;
  try {
    const text = JSON.stringify(project);
    const current = localStorage.getItem(PROJECT_KEY);
    if (current !== null && current !== text) pendingBackup = current;
    if (pendingBackup !== null) {
      try {
        localStorage.setItem(BACKUP_KEY, pendingBackup);
        pendingBackup = null;
      } catch {
        backupSaved = false;
      }
    }
    localStorage.setItem(PROJECT_KEY, text);
    return { saved: true, backupSaved };
  } catch {
    return { saved: false, backupSaved };
  }
}

export interface SaveState {
  failed: string[];
  backupFailed: boolean;
  retry: () => boolean;
}

export function useProjectSaving(project: Project): SaveState {
  const latest = useRef(project);
  latest.current = project;
  const [state, setState] = useState<{ failed: string[]; backupFailed: boolean }>({ failed: [], backupFailed: false });

  const save = useCallback((): boolean => {
    const result = saveProject(latest.current);
    const failed = result.saved ? [] : ['project'];
    setState({ failed, backupFailed: !result.backupSaved });
    return failed.length === 0;
  }, []);

  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const timer = window.setTimeout(save, SAVE_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [project, save]);

  useEffect(() => {
    const onHide = () => {
      if (document.visibilityState === 'hidden') save();
    };
    const onPageHide = () => save();
    const onBeforeUnload = (event: BeforeUnloadEvent) => {
      if (!save()) event.preventDefault();
    };
    document.addEventListener('visibilitychange', onHide);
    window.addEventListener('pagehide', onPageHide);
    window.addEventListener('beforeunload', onBeforeUnload);
    return () => {
      document.removeEventListener('visibilitychange', onHide);
      window.removeEventListener('pagehide', onPageHide);
      window.removeEventListener('beforeunload', onBeforeUnload);
    };
  }, [save]);

  return { ...state, retry: save };
}

// Editing operations. Each returns a new project; texts come from the caller's language.

export interface NewNames {
  setName: string;
  baseModeName: string;
  untitled: string;
  blockWord: string;
}

export function createSetlist(project: Project, now: number, names: NewNames): { project: Project; setlistId: string } {
  const mode: SetlistMode = { id: 'mode-' + now.toString(36), name: names.baseModeName, trackOverrides: {} };
  const setlist: Setlist = {
    id: 's' + now,
    name: names.setName,
    trackIds: [],
    modes: [mode],
    defaultModeId: mode.id,
  };
  return { project: { ...project, setlists: [...project.setlists, setlist] }, setlistId: setlist.id };
}

export function renameSetlist(project: Project, setlistId: string, name: string): Project {
  return { ...project, setlists: project.setlists.map((s) => (s.id === setlistId ? { ...s, name } : s)) };
}

export function deleteSetlist(project: Project, setlistId: string): Project {
  return { ...project, setlists: project.setlists.filter((s) => s.id !== setlistId) };
}

export function newTrack(
  project: Project,
  setlistId: string,
  now: number,
  names: NewNames,
): { project: Project; trackId: string; blockId: string } {
  const block: Block = {
    id: 'b' + now,
    name: names.blockWord + ' 1',
    bars: 8,
    bpm: 120,
    sig: [4, 4],
    presetId: null,
    presetLeadSec: 0,
    overrides: {},
    mutedStemIds: [],
  };
  const track: Track = {
    id: 't' + now,
    title: names.untitled,
    hasBacking: false,
    audioStems: [],
    playbackRate: 1,
    defaultBpm: 120,
    defaultSig: [4, 4],
    breakAfterSec: 0,
    blocks: [block],
  };
  return {
    project: {
      ...project,
      tracks: { ...project.tracks, [track.id]: track },
      setlists: project.setlists.map((s) => (s.id === setlistId ? { ...s, trackIds: [...s.trackIds, track.id] } : s)),
    },
    trackId: track.id,
    blockId: block.id,
  };
}

export function addExistingTrack(project: Project, setlistId: string, trackId: string): Project {
  if (!project.tracks[trackId]) return project;
  return {
    ...project,
    setlists: project.setlists.map((s) =>
      s.id === setlistId && !s.trackIds.includes(trackId) ? { ...s, trackIds: [...s.trackIds, trackId] } : s,
    ),
  };
}

export function setTrackTitle(project: Project, trackId: string, title: string, locked: Set<string>): Project {
  const track = project.tracks[trackId];
  if (!track || locked.has(trackId)) return project;
  return { ...project, tracks: { ...project.tracks, [trackId]: { ...track, title } } };
}

function withoutOverrides(setlist: Setlist, trackId: string): Setlist {
  return {
    ...setlist,
    trackIds: setlist.trackIds.filter((id) => id !== trackId),
    modes: setlist.modes?.map((m) => {
      const trackOverrides = { ...m.trackOverrides };
      delete trackOverrides[trackId];
      return { ...m, trackOverrides };
    }),
  };
}

export function removeFromSetlist(project: Project, setlistId: string, trackId: string): Project {
  return { ...project, setlists: project.setlists.map((s) => (s.id === setlistId ? withoutOverrides(s, trackId) : s)) };
}

export function deleteTrackEverywhere(project: Project, trackId: string, locked: Set<string>): Project {
  if (!project.tracks[trackId] || locked.has(trackId)) return project;
  const tracks = { ...project.tracks };
  delete tracks[trackId];
  return { ...project, tracks, setlists: project.setlists.map((s) => withoutOverrides(s, trackId)) };
}
