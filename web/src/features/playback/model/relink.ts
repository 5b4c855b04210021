import { setOwn, type AudioStem } from '../../../project';

export const lastPathSegment = (path: string) => path.split(/[\\/]/).pop() ?? path;

/**
 * New files for the stems a notice lists: by file name (any letter case); when no name matches
 * and as many files were picked as the notice lists, in pick order. Stem id -> its new file.
 */
export function relinkedFiles(
  stems: readonly AudioStem[],
  noticeFiles: readonly string[],
  picked: readonly string[],
): Record<string, { path: string; fileName: string }> {
  const listed = new Set(noticeFiles.map((f) => f.toLowerCase()));
  const byName = new Map(picked.map((p) => [lastPathSegment(p).toLowerCase(), p] as const));
  const out: Record<string, { path: string; fileName: string }> = {};
  const take = (stem: AudioStem, path: string) => {
    setOwn(out, stem.id, { path, fileName: lastPathSegment(path) });
  };
  const affected = stems.filter((s) => listed.has(s.fileName.toLowerCase()));
  for (const stem of affected) {
    const path = byName.get(stem.fileName.toLowerCase());
    if (path !== undefined) take(stem, path);
  }
  if (Object.keys(out).length === 0 && picked.length === noticeFiles.length) {
    affected.slice(0, picked.length).forEach((stem, i) => take(stem, picked[i]));
  }
  return out;
}
