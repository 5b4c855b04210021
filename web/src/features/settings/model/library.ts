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
  const copies = new Map<string, string>();
  const prepareStem = async (stem: AudioStem): Promise<AudioStem> => {
    const candidate = libraryPath(folder, stem.fileName);
    if (stem.fileName !== '' && (await files.pathExists(candidate))) return { ...stem, path: candidate };
    const source = stem.path;
    if (!source || !(await files.pathExists(source))) return stem;
    let copy = copies.get(source);
    if (copy === undefined) {
      copy = await files.copyIntoLibrary(source, folder);
      copies.set(source, copy);
    }
    return { ...stem, path: copy, fileName: fileNameOf(copy) };
  };
  const next: Record<string, Track> = {};
  for (const [id, track] of Object.entries(tracks)) {
    const stems = track.audioStems;
    next[id] = stems && stems.length > 0 ? { ...track, audioStems: await Promise.all(stems.map(prepareStem)) } : track;
  }
  return next;
}
