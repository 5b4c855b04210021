// A repertoire's audio between the media library and the user's cloud storage, file by file: the
// web service keeps the registry and hands out addresses, the core hashes, uploads and downloads.

import { attachAudioPaths, type Project } from '../../../project';
import { firstSuccessfulSource, isCloudError, type AudioEntry, type CloudClient } from '../api/client';
import type { CloudFiles } from '../api/files';

export interface CloudProgress {
  message: string;
  current?: number;
  total?: number;
  /** 0 to 100. */
  percent?: number;
}

export type ProgressCallback = (progress: CloudProgress) => void;

export interface LocalFile {
  fileName: string;
  path: string;
}

export interface PushResult {
  uploaded: number;
  skipped: number;
}

export interface PushFailure {
  fileName: string;
  reason: string;
}

export class CloudPushIncompleteError extends Error {
  override readonly name = 'CloudPushIncompleteError';
  readonly failed: PushFailure[];

  constructor(failed: PushFailure[]) {
    super(`синхронизация не завершена: ${failed.map((f) => `${f.fileName}: ${f.reason}`).join('; ')}`);
    this.failed = failed;
  }
}

const TEXT = {
  otherVersion: 'Для восстановления нужна локальная копия той же версии файла. Выберите оригинал и повторите синхронизацию.',
  nowhere: 'нет ни доступного локального файла, ни готовой копии в облаке',
  noOriginal: 'Нет доступного локального оригинала для восстановления.',
} as const;

/** The message of a failure, whether an error object or the core's text. */
export const failureText = (error: unknown): string => (error instanceof Error ? error.message : String(error));

/** Every audio file name of the project: stems' names, or a track's legacy name; sorted, once each. */
export function collectAudioFileNames(project: Project): string[] {
  const names = new Set<string>();
  for (const track of Object.values(project.tracks)) {
    const stems = track.audioStems ?? [];
    if (stems.length > 0) {
      for (const stem of stems) {
        const name = typeof stem.fileName === 'string' ? stem.fileName.trim() : '';
        if (name !== '') names.add(name);
      }
    } else {
      const name = track.audioName?.trim() ?? '';
      if (name !== '') names.add(name);
    }
  }
  return [...names].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

/** Whole-number percentage of `done` out of `total`, halves upward; nothing to do counts as done. */
export const percentOf = (done: number, total: number): number => (total === 0 ? 100 : Math.round((done / total) * 100));

const byName = (entries: readonly AudioEntry[]) => new Map(entries.map((e) => [e.fileName, e]));

interface UploadItem {
  fileName: string;
  path: string;
  sizeBytes: number;
  checksum: string;
  repairId?: string;
}

/**
 * Sends and confirms every file; files already confirmed in the cloud are skipped. In repair mode an
 * existing entry whose stored copy is gone is uploaded again under its own id. One file's failure
 * never stops the others: the push fails after the phase with every failure listed.
 */
export async function pushAudioToCloud(
  client: CloudClient,
  files: CloudFiles,
  project: Project,
  localFiles: readonly LocalFile[],
  progress: ProgressCallback,
  repair = false,
): Promise<PushResult> {
  const n = localFiles.length;
  progress({ message: 'Проверяю файлы', current: 0, total: n, percent: 0 });
  const cloud = byName(await client.listAudio());
  let uploaded = 0;
  let skipped = 0;
  const failures: PushFailure[] = [];
  const queue: UploadItem[] = [];
  const verified = new Set<string>();

  const verifyOnce = async (id: string): Promise<boolean> => {
    try {
      await client.verifyAudio(id);
      verified.add(id);
      return true;
    } catch (error) {
      // 503: the registry knows the file but the storage has no usable copy.
      if (isCloudError(error) && error.status === 503) return false;
      throw error;
    }
  };

  for (const [i, { fileName, path }] of localFiles.entries()) {
    progress({ message: `Проверяю ${fileName}`, current: i, total: n, percent: percentOf(i, n) });
    try {
      const entry = cloud.get(fileName);
      if (repair && entry && (await verifyOnce(entry.id))) {
        skipped += 1;
      } else {
        const { sizeBytes, checksum } = await files.digest(path);
        if (entry && (repair || entry.checksum === checksum)) {
          if (entry.checksum !== checksum || entry.sizeBytes !== sizeBytes) throw new Error(TEXT.otherVersion);
          if (!repair && (await verifyOnce(entry.id))) skipped += 1;
          else queue.push({ fileName, path, sizeBytes, checksum, repairId: entry.id });
        } else {
          queue.push({ fileName, path, sizeBytes, checksum });
        }
      }
    } catch (error) {
      failures.push({ fileName, reason: failureText(error) });
    }
    progress({ message: `Проверено файлов: ${i + 1} из ${n}`, current: i + 1, total: n, percent: percentOf(i + 1, n) });
  }

  const m = queue.length;
  const totalBytes = queue.reduce((sum, item) => sum + item.sizeBytes, 0);
  let doneBytes = 0;
  const uploadPercent = (sent: number) =>
    totalBytes === 0 ? 100 : Math.min(100, Math.round(((doneBytes + sent) / totalBytes) * 100));
  for (const [t, item] of queue.entries()) {
    const label = item.repairId !== undefined ? `Восстанавливаю ${item.fileName}` : `Загружаю ${item.fileName}`;
    progress({ message: label, current: t, total: m, percent: uploadPercent(0) });
    try {
      let repairing = item.repairId !== undefined;
      const file = { fileName: item.fileName, sizeBytes: item.sizeBytes };
      let registration = await client.registerAudio(file, item.checksum, item.repairId);
      if (registration.alreadyPresent && !(await verifyOnce(registration.id))) {
        repairing = true;
        registration = await client.registerAudio(file, item.checksum, registration.id);
      }
      if (registration.alreadyPresent) {
        if (!verified.has(registration.id)) {
          await client.verifyAudio(registration.id);
          verified.add(registration.id);
        }
        skipped += 1;
      } else {
        await files.upload(item.path, registration.uploadUrl, registration.uploadHeaders, (sent) =>
          progress({ message: label, current: t, total: m, percent: uploadPercent(sent) }),
        );
        const id = await client.completeAudio(registration.id, repairing);
        await client.verifyAudio(id);
        verified.add(id);
        uploaded += 1;
      }
    } catch (error) {
      failures.push({ fileName: item.fileName, reason: failureText(error) });
    }
    doneBytes += item.sizeBytes;
    progress({ message: `Обработано файлов: ${t + 1} из ${m}`, current: t + 1, total: m, percent: uploadPercent(0) });
  }
  if (failures.length > 0) throw new CloudPushIncompleteError(failures);

  const listed = byName(await client.listAudio());
  const names = collectAudioFileNames(project);
  const absent = names.filter((name) => !listed.has(name));
  if (absent.length > 0) throw new CloudPushIncompleteError(absent.map((fileName) => ({ fileName, reason: TEXT.nowhere })));
  for (const name of names) {
    const entry = listed.get(name)!;
    if (verified.has(entry.id)) continue;
    try {
      await client.verifyAudio(entry.id);
    } catch (error) {
      failures.push({ fileName: name, reason: `${failureText(error)} ${TEXT.noOriginal}` });
    }
  }
  if (failures.length > 0) throw new CloudPushIncompleteError(failures);
  return { uploaded, skipped };
}

export function repairAudioInCloud(
  client: CloudClient,
  files: CloudFiles,
  project: Project,
  localFiles: readonly LocalFile[],
  progress: ProgressCallback,
): Promise<PushResult> {
  return pushAudioToCloud(client, files, project, localFiles, progress, true);
}

export async function pushRepertoireToCloud(
  client: CloudClient,
  files: CloudFiles,
  stored: Project,
  localFiles: readonly LocalFile[],
  baseRevision: number | null,
  progress: ProgressCallback,
): Promise<PushResult & { revision: number }> {
  const result = await pushAudioToCloud(client, files, stored, localFiles, progress);
  progress({ message: 'Сохраняю репертуар…' });
  const revision = await client.saveRepertoire(stored, baseRevision);
  progress({ message: 'Готово' });
  return { ...result, revision };
}

export interface DownloadTexts {
  /** The dictionary's `cloudDownloadingAudio`. */
  downloading: string;
  /** "Скачиваю " or "Downloading " before a file's name. */
  downloadingFile: string;
}

/** Downloads one cloud entry into the folder through the first source that works; its saved path. */
export async function downloadCloudEntry(
  client: CloudClient,
  files: CloudFiles,
  folder: string,
  entry: AudioEntry,
): Promise<string> {
  const sources = await client.nativeAudioSources(entry.id);
  return firstSuccessfulSource(sources, (source) =>
    files.download({
      url: source.url,
      authorization: source.authorization,
      folder,
      fileName: entry.fileName,
      checksum: entry.checksum ?? '',
      sizeBytes: entry.sizeBytes,
    }),
  );
}

/**
 * Downloads each entry into the folder and returns the project with the saved paths attached. A
 * failure stops the loop; files saved before it stay in the folder but are not attached.
 */
export async function downloadMissingAudio(
  client: CloudClient,
  files: CloudFiles,
  project: Project,
  folder: string,
  entries: readonly AudioEntry[],
  progress: ProgressCallback,
  texts: DownloadTexts,
  afterDownload: () => void = () => {},
): Promise<Project> {
  const n = entries.length;
  progress({ message: texts.downloading, current: 0, total: n, percent: 0 });
  const saved = new Map<string, string>();
  for (const [i, entry] of entries.entries()) {
    progress({ message: texts.downloadingFile + entry.fileName, current: i, total: n, percent: percentOf(i, n) });
    saved.set(entry.fileName, await downloadCloudEntry(client, files, folder, entry));
    progress({ message: texts.downloading, current: i + 1, total: n, percent: percentOf(i + 1, n) });
  }
  afterDownload();
  return attachAudioPaths(project, saved);
}
