// The repertoire share as the group sees it: the master publishes chosen set lists with their audio
// and gets a token; a member reads the share without signing in, downloads its audio into a folder
// of their choice and merges the shared part into this computer's project.

import { attachAudioPaths, type Project } from '../../../project';
import {
  collectAudioFileNames,
  downloadCloudEntry,
  pushAudioToCloud,
  type CloudClient,
  type CloudFiles,
  type LocalFile,
  type RepertoireShare,
} from '../../cloud';
import { isBareFileName, libraryPath } from '../../playback';
import { buildShareProject, mergeSharedProject } from './shareProject';

export const RECEIVED_SHARE_KEY = 'gigwarden:received-share';
export const BEFORE_SHARE_KEY = 'gigwarden:before-shared-repertoire';

const TEXT = {
  signIn: 'Войдите в облако в настройках и подключите хранилище для аудио.',
  chooseFolder: 'Выберите папку для аудио.',
  folderTitle: 'Папка для полученных аудиодорожек',
} as const;

export interface RepertoireSharing {
  project: Project;
  /** False where the page has no folder chooser to receive the audio into. */
  readonly canReceive: boolean;
  load(token: string): Promise<RepertoireShare>;
  /** The share's token. */
  publish(setlistIds: readonly string[], progress: (text: string) => void): Promise<string>;
  receive(token: string, share: RepertoireShare, progress: (text: string) => void): Promise<void>;
}

export interface SharingStore {
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface SharingDeps {
  project(): Project;
  folder(): string;
  /** The application's signed-in client (load and publish). */
  client: CloudClient;
  /** A client bound to a share token. */
  shareClient(token: string): CloudClient;
  files: CloudFiles;
  store: SharingStore;
  /** The shell's folder chooser, giving the chosen folder or null; null where the page has none. */
  chooseFolder: ((options: { title: string; defaultPath?: string }) => Promise<string | null>) | null;
  /** Sets the library folder in the state only: nothing is copied or relinked. */
  setFolder(folder: string): void;
  replaceProject(project: Project): void;
  /** Hands the token to the group room. */
  publishShare?(token: string): void;
}

/** The files of the shared names on this computer: in the library when one is set, else where each stem is. */
export function shareLocalFiles(project: Project, names: readonly string[], folder: string): LocalFile[] {
  const wanted = new Set(names);
  const found = new Map<string, string>();
  const take = (fileName: string | undefined, path: string | undefined) => {
    if (!fileName || !wanted.has(fileName)) return;
    const where = folder !== '' ? (isBareFileName(fileName) ? libraryPath(folder, fileName) : undefined) : path;
    if (where) found.set(fileName, where);
  };
  for (const track of Object.values(project.tracks)) {
    const stems = track.audioStems ?? [];
    if (stems.length > 0) for (const stem of stems) take(stem.fileName?.trim(), stem.path);
    else take(track.audioName?.trim(), track.audioPath);
  }
  return [...found].map(([fileName, path]) => ({ fileName, path }));
}

export function createRepertoireSharing(deps: SharingDeps): RepertoireSharing {
  return {
    get project() {
      return deps.project();
    },
    canReceive: deps.chooseFolder !== null,
    load: (token) => deps.client.loadRepertoireShare(token),

    async publish(setlistIds, progress) {
      const { client } = deps;
      client.refreshSession();
      if (!client.signedIn) throw new Error(TEXT.signIn);
      const current = deps.project();
      const shared = buildShareProject(current, setlistIds);
      const names = collectAudioFileNames(shared);
      const local = shareLocalFiles(current, names, deps.folder());
      await pushAudioToCloud(client, deps.files, shared, local, (p) => progress(p.message));
      const wanted = new Set(names);
      const ids = (await client.listAudio()).filter((e) => wanted.has(e.fileName)).map((e) => e.id);
      const token = await client.createRepertoireShare(shared, ids);
      deps.publishShare?.(token);
      return token;
    },

    async receive(token, share, progress) {
      const library = deps.folder();
      const folder = await deps.chooseFolder?.({ title: TEXT.folderTitle, defaultPath: library || undefined });
      if (!folder) throw new Error(TEXT.chooseFolder);
      const client = deps.shareClient(token);
      const saved: [string, string][] = [];
      for (const [i, entry] of share.audio.entries()) {
        progress(`${i + 1} из ${share.audio.length}: ${entry.fileName}`);
        saved.push([entry.fileName, await downloadCloudEntry(client, deps.files, folder, entry)]);
      }
      const before = deps.project();
      let current = before;
      if (library !== '') {
        const pairs: [string, string][] = [];
        for (const track of Object.values(before.tracks))
          for (const stem of track.audioStems ?? [])
            if (!stem.path && stem.fileName && isBareFileName(stem.fileName))
              pairs.push([stem.fileName, libraryPath(library, stem.fileName)]);
        current = attachAudioPaths(before, pairs);
      }
      const merged = attachAudioPaths(mergeSharedProject(current, share.project), saved);
      try {
        deps.store.setItem(BEFORE_SHARE_KEY, JSON.stringify(before));
      } catch {
        // A full storage must not cost the user the share they just downloaded; nothing half-written stays.
        try {
          deps.store.removeItem(BEFORE_SHARE_KEY);
        } catch {
          // Nothing more to do.
        }
      }
      deps.setFolder(folder);
      deps.replaceProject(merged);
    },
  };
}
