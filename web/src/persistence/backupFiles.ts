// Backup files on disk: the save dialog and the text command in the desktop window, a download
// and a file chooser elsewhere (a plain browser, or a page served by the loopback bridge, which
// reaches the core but has no window to open dialogs in). File access failures reject with the
// core's error text unchanged.
//
// For the backup panel:
//   exportBackup(project, sections)  -> Promise<path | null>  (null: dialog cancelled)
//   pickBackup()                     -> Promise<ParsedBackup | null>
// For the notice about an unreadable stored project:
//   saveTextFile(text, name)         -> Promise<path | null>

import { hasDesktopWindow, invokeCommand, openFileDialog, saveFileDialog } from '../lib/core';
import {
  BACKUP_TEXTS,
  createBackup,
  defaultBackupFileName,
  parseBackup,
  type BackupSections,
  type ParsedBackup,
  type Project,
} from '../project';

const JSON_FILTER = [{ name: 'JSON', extensions: ['json'] }];

export function saveJsonFile(value: unknown, suggestedName = 'gigwarden.json'): Promise<string | null> {
  return saveTextFile(JSON.stringify(value, null, 2), suggestedName);
}

/** Writes the text as it is; the path (the file name for a download), or null when cancelled. */
export async function saveTextFile(contents: string, suggestedName: string): Promise<string | null> {
  if (hasDesktopWindow) {
    const path = await saveFileDialog({ defaultPath: suggestedName, filters: JSON_FILTER });
    if (!path) return null;
    await invokeCommand('save_text', { path, contents });
    return path;
  }
  const url = URL.createObjectURL(new Blob([contents], { type: 'application/json' }));
  try {
    const link = document.createElement('a');
    link.href = url;
    link.download = suggestedName;
    document.body.appendChild(link);
    link.click();
    link.remove();
  } finally {
    // Give the download a moment to take the data before it is released.
    setTimeout(() => URL.revokeObjectURL(url), 0);
  }
  return suggestedName;
}

function parseJsonText(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    throw new Error(BACKUP_TEXTS.notJson);
  }
}

export async function openJsonFile(): Promise<{ fileName: string; data: unknown } | null> {
  if (hasDesktopWindow) {
    const chosen = await openFileDialog({ multiple: false, filters: JSON_FILTER });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!path) return null;
    const text = await invokeCommand('read_text', { path });
    return { fileName: path.split(/[\\/]/).pop() ?? path, data: parseJsonText(text) };
  }
  return new Promise((resolve, reject) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = 'application/json,.json';
    input.addEventListener('cancel', () => resolve(null));
    input.addEventListener('change', () => {
      const file = input.files?.[0];
      if (!file) {
        resolve(null);
        return;
      }
      file.text().then((text) => {
        try {
          resolve({ fileName: file.name, data: parseJsonText(text) });
        } catch (error) {
          reject(error);
        }
      }, reject);
    });
    input.click();
  });
}

export function exportBackup(project: Project, sections: BackupSections, now: Date = new Date()): Promise<string | null> {
  return saveJsonFile(createBackup(project, sections, now), defaultBackupFileName(now));
}

export async function pickBackup(): Promise<ParsedBackup | null> {
  const file = await openJsonFile();
  if (!file) return null;
  return { fileName: file.fileName, ...parseBackup(file.data) };
}
