// Making a chosen folder the media library: stems already in it are pointed at their copy there,
// the others are copied in, so a song's audio is found by file name alone on any computer.

import type { AudioStem, Track } from '../../../project';

export interface LibraryFiles {
  pathExists(path: string): Promise<boolean>;
  /** The copy's path; the name may be a free variant of the source's. */
  copyIntoLibrary(sourcePath: string, folder: string): Promise<string>;
}

const fileNameOf = (path: string) => path.split(/[\\/]/).pop() ?? path;

export function libraryPath(folder: string, fileName: string): string {
  return `${folder.replace(/[\\/]+$/, '')}/${fileName}`;
}

/**
 * The tracks with their stems in the folder. Any failure rejects, so the caller changes nothing.
 * A file copied for one track is reused by the next that names the same source.
 */
export async function prepareLibrary(
  tracks: Readonly<Record<string, Track>>,
  folder: string,
  files: LibraryFiles,
): Promise<Record<string, Track>> {
  // The copy under way is shared: a song's stems are prepared at once and two may name one source.
  const copies = new Map<string, Promise<string>>();
  const prepareStem = async (stem: AudioStem): Promise<AudioStem> => {
    const candidate = libraryPath(folder, stem.fileName);
    if (stem.fileName !== '' && (await files.pathExists(candidate))) return { ...stem, path: candidate };
    const source = stem.path;
    if (!source || !(await files.pathExists(source))) return stem;
    let copying = copies.get(source);
    if (copying === undefined) {
      copying = files.copyIntoLibrary(source, folder);
      copies.set(source, copying);
    }
    const copy = await copying;
    return { ...stem, path: copy, fileName: fileNameOf(copy) };
  };
  const next: Record<string, Track> = {};
  for (const [id, track] of Object.entries(tracks)) {
    const stems = track.audioStems;
    next[id] = stems && stems.length > 0 ? { ...track, audioStems: await Promise.all(stems.map(prepareStem)) } : track;
  }
  return next;
}

/**
 * Copying can take long and the user may edit meanwhile: the prepared locations are carried onto the
 * tracks as they are now, stem by stem, and only where the stem still names the file it named before.
 * A track or stem added, removed or relinked meanwhile keeps what it has now.
 */
export function applyPreparedStems(
  current: Readonly<Record<string, Track>>,
  before: Readonly<Record<string, Track>>,
  prepared: Readonly<Record<string, Track>>,
): Record<string, Track> {
  const next: Record<string, Track> = {};
  for (const [id, track] of Object.entries(current)) {
    const was = new Map((before[id]?.audioStems ?? []).map((s) => [s.id, s]));
    const now = new Map((prepared[id]?.audioStems ?? []).map((s) => [s.id, s]));
    let changed = false;
    const stems = track.audioStems?.map((stem) => {
      const old = was.get(stem.id);
      const moved = now.get(stem.id);
      if (!old || !moved || stem.path !== old.path || stem.fileName !== old.fileName) return stem;
      if (moved.path === stem.path && moved.fileName === stem.fileName) return stem;
      changed = true;
      return { ...stem, path: moved.path, fileName: moved.fileName };
    });
    next[id] = changed ? { ...track, audioStems: stems } : track;
  }
  return next;
}
