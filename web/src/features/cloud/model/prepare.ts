// Where a project's audio is on this computer and in the cloud: each file name's local path (a path
// the project already knows, then the media library), the cloud copies of the names missing here,
// and the names the cloud lacks.

import { attachAudioPaths, type Project } from '../../../project';
import type { AudioEntry } from '../api/client';
import { collectAudioFileNames, type LocalFile } from './audioTransfer';
import { isBareFileName, libraryPath } from '../../playback';

export interface LocalAudioPlan {
  project: Project;
  /** Cloud entries of the names missing on this computer. */
  files: AudioEntry[];
  /** Names without a cloud copy, whether present here or not. */
  unavailable: string[];
  localPaths: LocalFile[];
}

export interface PrepareDeps {
  pathExists(path: string): Promise<boolean>;
  /** The cloud's audio, or null when no storage account is connected. */
  listCloudAudio(): Promise<AudioEntry[] | null>;
}

const key = (name: string) => name.trim().toLowerCase();

export async function prepareLocalAudio(project: Project, folder: string, deps: PrepareDeps): Promise<LocalAudioPlan> {
  const names = collectAudioFileNames(project);
  if (names.length === 0) return { project, files: [], unavailable: [], localPaths: [] };

  const known = new Map<string, string[]>();
  const remember = (name: string | undefined, path: string | undefined) => {
    if (!name || !path) return;
    const list = known.get(key(name)) ?? [];
    list.push(path);
    known.set(key(name), list);
  };
  for (const track of Object.values(project.tracks)) {
    remember(track.audioName, track.audioPath);
    for (const stem of track.audioStems ?? []) remember(stem.fileName, stem.path);
  }

  const localPaths: LocalFile[] = [];
  const missing: string[] = [];
  for (const name of names) {
    const candidates = [...(known.get(key(name)) ?? [])];
    // A name that is no bare file name never reaches outside the library folder: it counts as missing.
    if (folder !== '' && isBareFileName(name)) candidates.push(libraryPath(folder, name));
    let found: string | null = null;
    for (const path of new Set(candidates)) {
      if (await deps.pathExists(path)) {
        found = path;
        break;
      }
    }
    if (found === null) missing.push(name);
    else localPaths.push({ fileName: name, path: found });
  }

  const cloud = (await deps.listCloudAudio()) ?? [];
  const cloudByName = new Map(cloud.map((entry) => [key(entry.fileName), entry]));
  const files = [...new Set(missing.map((name) => cloudByName.get(key(name))).filter((e): e is AudioEntry => e !== undefined))];
  return {
    project: attachAudioPaths(
      project,
      localPaths.map((f) => [f.fileName, f.path] as const),
    ),
    files,
    unavailable: names.filter((name) => !cloudByName.has(key(name))),
    localPaths,
  };
}
