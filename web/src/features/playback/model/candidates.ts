// Which files a song's stems may be read from: the media library copy (found by the stem's file
// name) and the stem's own stored path, and the combinations a load tries one after another.

import type { AudioStem } from '../../../project';

/** Loads tried for one song before it is reported unreadable. */
export const MAX_LOAD_ATTEMPTS = 64;

/**
 * A project's file name is joined onto the library folder only when it names a file in it: no
 * separator, no drive prefix, not "." or "..". Anything else would reach outside the library.
 */
export function isBareFileName(name: string): boolean {
  return name !== '' && name !== '.' && name !== '..' && !/[\\/]/.test(name) && !/^[A-Za-z]:/.test(name);
}

export function libraryPath(folder: string, fileName: string): string {
  return folder.replace(/[\\/]+$/, '') + '/' + fileName;
}

// Separators may be either slash and may repeat; a leading pair (a network share) is kept.
function pathKey(path: string): string {
  const share = /^[\\/]{2}[^\\/]/.test(path) ? '//' : '';
  return (
    share +
    path
      .slice(share.length)
      .replace(/[\\/]+/g, '/')
      .replace(/\/$/, '')
  );
}

export function samePath(a: string, b: string): boolean {
  return pathKey(a) === pathKey(b);
}

export function distinctPaths(paths: readonly string[]): string[] {
  const out: string[] = [];
  for (const p of paths) if (!out.some((q) => samePath(p, q))) out.push(p);
  return out;
}

/** Library copy first (when a folder is set), then the stored path unless it is the same file. */
export function stemPathCandidates(stem: Pick<AudioStem, 'fileName' | 'path'>, folder: string): string[] {
  const out: string[] = [];
  if (folder !== '' && isBareFileName(stem.fileName)) out.push(libraryPath(folder, stem.fileName));
  if (stem.path) out.push(stem.path);
  return distinctPaths(out);
}

/** One path per stem, the last stem's alternatives varying fastest; made as they are asked for. */
export function* stemPathCombinations(lists: readonly (readonly string[])[]): Generator<string[]> {
  if (lists.length === 0 || lists.some((l) => l.length === 0)) return;
  const index = lists.map(() => 0);
  for (;;) {
    yield index.map((k, i) => lists[i][k]);
    let i = lists.length - 1;
    while (i >= 0 && ++index[i] === lists[i].length) index[i--] = 0;
    if (i < 0) return;
  }
}
