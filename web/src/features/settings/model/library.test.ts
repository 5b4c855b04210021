import { describe, expect, test } from 'vitest';
import type { AudioStem, Track } from '../../../project';
import { applyPreparedStems, libraryPath, prepareLibrary, type LibraryFiles } from './library';

const stem = (id: string, fileName: string, path?: string): AudioStem => ({
  id,
  name: id,
  fileName,
  enabled: true,
  volume: 1,
  ...(path ? { path } : {}),
});
const track = (id: string, stems: AudioStem[]): Track =>
  ({ id, title: id, hasBacking: true, blocks: [], audioStems: stems }) as Track;

function disk(existing: string[], taken: string[] = []) {
  const files = new Set(existing);
  const copied: string[] = [];
  const io: LibraryFiles = {
    pathExists: (path) => Promise.resolve(files.has(path)),
    copyIntoLibrary: (source, folder) => {
      copied.push(source);
      let name = source.split('/').pop()!;
      if (taken.includes(name)) name = name.replace('.', ' (1).');
      const path = libraryPath(folder, name);
      files.add(path);
      return Promise.resolve(path);
    },
  };
  return { io, copied };
}

describe('preparing the media library', () => {
  test('a file already in the folder is used without a copy, a missing one stays, the others are copied once', async () => {
    const { io, copied } = disk(['/lib/drums.wav', '/old/drums.wav', '/src/bass.wav']);
    const tracks = {
      a: track('a', [
        stem('d', 'drums.wav', '/old/drums.wav'),
        stem('gone', 'gone.wav', '/nowhere/gone.wav'),
        stem('b', 'bass.wav', '/src/bass.wav'),
        stem('b1', 'bass.wav', '/src/bass.wav'),
      ]),
      b: track('b', [stem('b2', 'bass.wav', '/src/bass.wav')]),
    };
    const next = await prepareLibrary(tracks, '/lib//', io);
    expect(next.a.audioStems).toEqual([
      stem('d', 'drums.wav', '/lib/drums.wav'),
      stem('gone', 'gone.wav', '/nowhere/gone.wav'),
      stem('b', 'bass.wav', '/lib/bass.wav'),
      stem('b1', 'bass.wav', '/lib/bass.wav'),
    ]);
    expect(next.b.audioStems).toEqual([stem('b2', 'bass.wav', '/lib/bass.wav')]);
    expect(copied).toEqual(['/src/bass.wav']);
  });

  test('a copy under a new name carries that name', async () => {
    const { io } = disk(['/src/bass.wav'], ['bass.wav']);
    const next = await prepareLibrary({ a: track('a', [stem('b', 'bass.wav', '/src/bass.wav')]) }, '/lib', io);
    expect(next.a.audioStems).toEqual([stem('b', 'bass (1).wav', '/lib/bass (1).wav')]);
  });

  test('a failed copy rejects', async () => {
    const io: LibraryFiles = {
      pathExists: (p) => Promise.resolve(p === '/src/x.wav'),
      copyIntoLibrary: () => Promise.reject(new Error('disk full')),
    };
    await expect(prepareLibrary({ a: track('a', [stem('x', 'x.wav', '/src/x.wav')]) }, '/lib', io)).rejects.toThrow('disk full');
  });
});

describe('carrying the prepared stems onto the project', () => {
  test('edits made while the files were copied are kept', async () => {
    const { io } = disk(['/src/a.wav', '/src/b.wav', '/src/c.wav']);
    const before = {
      one: track('one', [stem('a', 'a.wav', '/src/a.wav'), stem('b', 'b.wav', '/src/b.wav')]),
      two: track('two', [stem('c', 'c.wav', '/src/c.wav')]),
    };
    const prepared = await prepareLibrary(before, '/lib', io);
    // Meanwhile: song one renamed and its stem b relinked, a stem added; song two deleted; song three added.
    const current = {
      one: {
        ...track('one', [
          stem('a', 'a.wav', '/src/a.wav'),
          stem('b', 'b2.wav', '/else/b2.wav'),
          stem('n', 'n.wav', '/src/n.wav'),
        ]),
        title: 'Renamed',
      },
      three: track('three', [stem('z', 'z.wav', '/src/z.wav')]),
    };
    const next = applyPreparedStems(current, before, prepared);
    expect(next.one.title).toBe('Renamed');
    expect(next.one.audioStems).toEqual([
      stem('a', 'a.wav', '/lib/a.wav'),
      stem('b', 'b2.wav', '/else/b2.wav'),
      stem('n', 'n.wav', '/src/n.wav'),
    ]);
    expect(Object.keys(next)).toEqual(['one', 'three']);
    expect(next.three).toBe(current.three);
  });
});
