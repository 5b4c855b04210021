// The core's file work the cloud needs: hashing, uploading with progress, downloading into the
// media library and asking whether a path exists. Tests hand in their own.

import { Channel, invokeCommand } from '../../../lib/core';

export interface DownloadRequest {
  url: string;
  authorization: string;
  folder: string;
  fileName: string;
  checksum: string;
  /** The length the registry states; a longer body is refused. */
  sizeBytes?: number;
}

export interface CloudFiles {
  digest(path: string): Promise<{ sizeBytes: number; checksum: string }>;
  upload(path: string, url: string, headers: Record<string, string>, onSent: (sentBytes: number) => void): Promise<void>;
  /** The saved file's path. */
  download(request: DownloadRequest): Promise<string>;
  pathExists(path: string): Promise<boolean>;
}

export const coreFiles: CloudFiles = {
  digest: (path) => invokeCommand('file_digest', { path }),
  async upload(path, url, headers, onSent) {
    const onProgress = new Channel<{ sentBytes: number; totalBytes: number }>((message) => onSent(message.sentBytes));
    await invokeCommand('upload_file', { path, url, headers, onProgress });
  },
  download: (request) => invokeCommand('download_audio_to_folder', request),
  async pathExists(path) {
    if (path === '') return false;
    return (await invokeCommand('path_exists', { path })) === true;
  },
};
