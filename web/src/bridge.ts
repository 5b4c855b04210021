// Placeholder for the desktop shell's bridge; the shell's own module replaces this file.
// Outside the shell every command rejects, so callers take their browser fallbacks.

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  recursive?: boolean;
  defaultPath?: string;
  title?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
}

export const isDesktopShell = false;

const UNAVAILABLE = 'desktop shell unavailable';

export function invoke<T>(_cmd: string, _args?: object): Promise<T> {
  return Promise.reject(UNAVAILABLE);
}

export function listen<T = unknown>(_event: string, _handler: (payload: T) => void): Promise<() => void> {
  return Promise.reject(UNAVAILABLE);
}

export function openFileDialog(_options: OpenDialogOptions): Promise<string | string[] | null> {
  return Promise.reject(UNAVAILABLE);
}

export function saveFileDialog(_options: SaveDialogOptions): Promise<string | null> {
  return Promise.reject(UNAVAILABLE);
}
