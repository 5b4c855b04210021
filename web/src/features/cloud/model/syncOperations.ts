// The sync button and what follows it: push this computer's repertoire, take the cloud's, do nothing,
// or ask the user; each carried out with the audio procedures, and remembered per user and computer.
// The local project is replaced only after every upload and download of an operation succeeded.

import { serializeProjectForStorage, validateProject, withLocalAudioPaths, type Project } from '../../../project';
import { isCloudError, type AudioEntry, type CloudClient, type RemoteRepertoire } from '../api/client';
import type { CloudFiles } from '../api/files';
import {
  collectAudioFileNames,
  downloadMissingAudio,
  pushRepertoireToCloud,
  repairAudioInCloud,
  type CloudProgress,
} from './audioTransfer';
import { projectFingerprint } from './fingerprint';
import { prepareLocalAudio, type LocalAudioPlan } from './prepare';
import { decideCloudSync, loadSyncRecord, saveSyncRecord, type RecordStore, type SyncRecord } from './syncRecord';

export type SyncDirection = 'push' | 'pull' | 'none';

export interface SyncResult {
  direction: SyncDirection;
  uploaded: number;
  skipped: number;
  downloaded: number;
  pending: number;
  unavailable: number;
}

export interface SyncConflict {
  remote: RemoteRepertoire;
  /** This computer's base revision; null when it never synchronised. */
  localBase: number | null;
}

export interface PendingDownload {
  project: Project;
  revision: number;
  direction: SyncDirection;
  files: AudioEntry[];
}

export interface SyncState {
  progress: CloudProgress | null;
  error: string;
  notice: string;
  result: SyncResult | null;
  conflict: SyncConflict | null;
  pending: PendingDownload | null;
}

export const IDLE_SYNC: SyncState = { progress: null, error: '', notice: '', result: null, conflict: null, pending: null };

export interface SyncDeps {
  client: CloudClient;
  files: CloudFiles;
  store: RecordStore;
  t: (key: string) => string;
  lang: 'ru' | 'en';
  project(): Project;
  folder(): string;
  /** A storage account is connected. */
  hasStorage(): boolean;
  /** Replaces the application's project; answers it as migrated. */
  replaceProject(project: Project): Project;
  /** The folder row's choice: sets the media library folder; undefined when cancelled. */
  chooseFolder(): Promise<string | undefined>;
  /** The panel's cloud list and object count, from a fresh listing. */
  cloudListed(entries: AudioEntry[]): void;
  refreshObjectCount(): Promise<void>;
  /** Files were downloaded into the library. */
  libraryChanged(): void;
  /** A 401: the panel shows the signed-out form. */
  signedOut(): void;
  update(patch: Partial<SyncState>): void;
  state(): SyncState;
}

export function createSyncOperations(deps: SyncDeps) {
  const { client, t } = deps;
  const userId = () => client.account?.userId ?? '';
  const progress = (p: CloudProgress) => deps.update({ progress: p });
  const downloadTexts = () => ({
    downloading: t('cloudDownloadingAudio'),
    downloadingFile: deps.lang === 'en' ? 'Downloading ' : 'Скачиваю ',
  });

  const plan = (project: Project, folder: string): Promise<LocalAudioPlan> =>
    prepareLocalAudio(project, folder, {
      pathExists: deps.files.pathExists,
      async listCloudAudio() {
        if (!deps.hasStorage()) return null;
        const entries = await client.listAudio();
        deps.cloudListed(entries);
        return entries;
      },
    });

  /** Every failure of an operation ends here. */
  function report(error: unknown): void {
    if (isCloudError(error) && error.status === 401) deps.signedOut();
    deps.update({ error: error instanceof Error ? error.message : String(error), progress: null });
  }

  function validated(remote: RemoteRepertoire): Project {
    const project = validateProject(remote.document);
    if (!project) throw new Error(t('cloudRemoteInvalid'));
    return project;
  }

  async function pushRepertoire(baseRevision: number | null): Promise<void> {
    if (!client.signedIn) return;
    if (!deps.hasStorage()) throw new Error(t('ownStorageRequired'));
    const current = deps.project();
    const stored = serializeProjectForStorage(current);
    progress({ message: t('cloudPreparingUpload'), percent: 0 });
    const { localPaths } = await plan(current, deps.folder());
    const pushed = await pushRepertoireToCloud(client, deps.files, stored, localPaths, baseRevision, progress);
    saveSyncRecord(userId(), pushed.revision, stored, deps.store);
    deps.update({
      progress: null,
      conflict: null,
      result: {
        direction: 'push',
        uploaded: pushed.uploaded,
        skipped: pushed.skipped,
        downloaded: 0,
        pending: 0,
        unavailable: 0,
      },
    });
    await deps.refreshObjectCount().catch(() => {});
  }

  async function applyRemoteRepertoire(project: Project, revision: number, direction: SyncDirection): Promise<void> {
    let uploaded = 0;
    let skipped = 0;
    const folder = deps.folder();
    let local = await plan(project, folder);
    if (direction === 'none' && collectAudioFileNames(project).length > 0) {
      if (!deps.hasStorage()) throw new Error(t('ownStorageRequired'));
      const repaired = await repairAudioInCloud(
        client,
        deps.files,
        serializeProjectForStorage(project),
        local.localPaths,
        progress,
      );
      uploaded = repaired.uploaded;
      skipped = repaired.skipped;
      local = await plan(local.project, folder);
    }
    let result = local.project;
    let downloaded = 0;
    if (folder !== '' && local.files.length > 0) {
      result = await downloadMissingAudio(
        client,
        deps.files,
        local.project,
        folder,
        local.files,
        progress,
        downloadTexts(),
        deps.libraryChanged,
      );
      downloaded = local.files.length;
    }
    const migrated = deps.replaceProject(result);
    saveSyncRecord(userId(), revision, migrated, deps.store);
    const pending = folder === '' && local.files.length > 0 ? { project: result, revision, direction, files: local.files } : null;
    if (pending) deps.update({ pending });
    deps.update({
      progress: null,
      conflict: null,
      result: {
        direction,
        uploaded,
        skipped,
        downloaded,
        pending: pending?.files.length ?? 0,
        unavailable: local.unavailable.length,
      },
    });
  }

  async function pullRepertoire(remote: RemoteRepertoire): Promise<void> {
    const project = validated(remote);
    progress({ message: t('cloudPulling') });
    await applyRemoteRepertoire(withLocalAudioPaths(project, deps.project()), remote.revision, 'pull');
  }

  /** A push refused with 409: the cloud moved on meanwhile, so the user chooses again. */
  async function conflictAfterRefusal(localBase: number | null): Promise<void> {
    deps.update({ progress: null });
    try {
      const remote = await client.loadRepertoire();
      if (remote) {
        deps.update({ conflict: { remote, localBase } });
        return;
      }
    } catch {
      // Said below as a plain conflict.
    }
    deps.update({ error: t('cloudConflict') });
  }

  async function syncRepertoire(): Promise<void> {
    deps.update({ error: '', notice: '', result: null, conflict: null, progress: { message: t('cloudChecking') } });
    let record: SyncRecord | null = null;
    try {
      const remote = await client.loadRepertoire();
      record = loadSyncRecord(userId(), deps.store);
      const current = deps.project();
      const fingerprint = projectFingerprint(current);
      if (!remote) {
        await pushRepertoire(null);
        return;
      }
      const project = validated(remote);
      const same = () => applyRemoteRepertoire(withLocalAudioPaths(project, deps.project()), remote.revision, 'none');
      if (!record) {
        if (projectFingerprint(project) === fingerprint) await same();
        else deps.update({ progress: null, conflict: { remote, localBase: null } });
        return;
      }
      if (remote.revision < record.baseRevision) {
        deps.update({ progress: null, conflict: { remote, localBase: record.baseRevision } });
        return;
      }
      const decision = decideCloudSync(
        { baseRevision: record.baseRevision, changed: record.fingerprint !== fingerprint },
        remote,
      );
      if (decision.action === 'pull') await pullRepertoire(remote);
      else if (decision.action === 'push') await pushRepertoire(decision.baseRevision);
      else if (decision.action === 'conflict')
        deps.update({ progress: null, conflict: { remote, localBase: decision.localBase } });
      else await same();
    } catch (error) {
      if (isCloudError(error) && error.status === 409) await conflictAfterRefusal(record?.baseRevision ?? null);
      else report(error);
    }
  }

  async function useThisComputer(): Promise<void> {
    const conflict = deps.state().conflict;
    if (!conflict) return;
    deps.update({ error: '' });
    try {
      await pushRepertoire(conflict.remote.revision);
    } catch (error) {
      if (isCloudError(error) && error.status === 409) await conflictAfterRefusal(conflict.remote.revision);
      else report(error);
    }
  }

  async function useCloud(): Promise<void> {
    const conflict = deps.state().conflict;
    if (!conflict) return;
    deps.update({ error: '' });
    try {
      await pullRepertoire(conflict.remote);
    } catch (error) {
      report(error);
    }
  }

  async function chooseFolderAndDownload(): Promise<void> {
    const pending = deps.state().pending;
    if (!pending) return;
    let folder: string | undefined;
    try {
      folder = await deps.chooseFolder();
    } catch (error) {
      report(error);
      return;
    }
    if (!folder) return;
    deps.update({ result: null, error: '' });
    try {
      const local = await plan(pending.project, folder);
      const result = await downloadMissingAudio(
        client,
        deps.files,
        local.project,
        folder,
        local.files,
        progress,
        downloadTexts(),
        deps.libraryChanged,
      );
      const migrated = deps.replaceProject(result);
      saveSyncRecord(userId(), pending.revision, migrated, deps.store);
      deps.update({
        pending: null,
        progress: null,
        result: {
          direction: pending.direction,
          uploaded: 0,
          skipped: 0,
          downloaded: local.files.length,
          pending: 0,
          unavailable: local.unavailable.length,
        },
      });
    } catch (error) {
      report(error);
    }
  }

  return {
    syncRepertoire,
    pushRepertoire,
    pullRepertoire,
    applyRemoteRepertoire,
    useThisComputer,
    useCloud,
    cancelConflict: () => deps.update({ conflict: null }),
    chooseFolderAndDownload,
    closeResult: () => deps.update({ result: null }),
  };
}

export type SyncOperations = ReturnType<typeof createSyncOperations>;
