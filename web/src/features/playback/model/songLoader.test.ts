import { describe, expect, test } from 'vitest';
import { block, track } from '../../../project/fixtures';
import type { AudioStem, Track } from '../../../project';
import { createAudioClient } from '../api/audioClient';
import { FakeBridge } from '../testing/fakeBridge';
import { MAX_LOAD_ATTEMPTS, isBareFileName, stemPathCandidates, stemPathCombinations } from './candidates';
import { relinkedFiles } from './relink';
import { SongLoader, type AudioNotice } from './songLoader';

const stem = (id: string, fileName: string, path?: string, extra: Partial<AudioStem> = {}): AudioStem => ({
  id,
  name: id,
  fileName,
  path,
  enabled: true,
  volume: 1,
  outputId: 'output-1',
  ...extra,
});

const song = (id: string, stems: AudioStem[], extra: Partial<Track> = {}) =>
  track(id, { hasBacking: stems.length > 0, audioStems: stems, blocks: [block('b1', { bars: 8 })], ...extra });

function rig({ folder = '/lib', files = [] as string[], native = true } = {}) {
  const bridge = new FakeBridge(native);
  const existing = new Set(files);
  const library: Record<string, string | null> = {};
  bridge.on('path_exists', (a) => existing.has(a.path as string));
  bridge.on('find_library_audio', (a) =>
    Object.fromEntries((a.fileNames as string[]).filter((n) => n in library).map((n) => [n, library[n]])),
  );
  bridge.on('audio_load_stems', () => 30);
  let notice: AudioNotice | null = null;
  let available = true;
  const loader = new SongLoader({
    client: createAudioClient(bridge),
    mediaFolder: () => folder,
    outputs: () => [{ id: 'output-1' }],
    audioAvailable: () => available,
    notice: () => notice,
    setNotice: (n) => (notice = n),
    showWork: () => 1,
    hideWork: () => {},
    texts: () => ({ loading: 'Загружаем дорожки', buildingWave: 'Строим звуковую волну', ambiguous: 'ambiguous' }),
  });
  return {
    bridge,
    loader,
    library,
    notice: () => notice,
    setAvailable: (v: boolean) => (available = v),
    loads: () => bridge.argsOf('audio_load_stems').map((a) => (a.stems as { path: string }[]).map((s) => s.path)),
  };
}

describe('stem path candidates', () => {
  test.each([
    [
      'library copy first, then the stored path',
      '/lib/',
      { fileName: 'a.wav', path: '/old/a.wav' },
      ['/lib/a.wav', '/old/a.wav'],
    ],
    ['no folder: the stored path only', '', { fileName: 'a.wav', path: '/old/a.wav' }, ['/old/a.wav']],
    ['the same file named twice is tried once', '/lib', { fileName: 'a.wav', path: '/lib//a.wav' }, ['/lib/a.wav']],
    [
      'a backslash-separated twin is the same file',
      'C:\\lib\\',
      { fileName: 'a.wav', path: 'C:\\lib\\a.wav' },
      ['C:\\lib/a.wav'],
    ],
    ['a name with a separator never joins the folder', '/lib', { fileName: '../etc/a.wav', path: '/old/a.wav' }, ['/old/a.wav']],
    ['a drive-prefixed name never joins the folder', '/lib', { fileName: 'C:a.wav' }, []],
  ])('%s', (_name, folder, s, expected) => {
    expect(stemPathCandidates(s, folder)).toEqual(expected);
  });

  test.each(['a.wav', 'Тема (live).flac'])('%s is a bare file name', (name) => expect(isBareFileName(name)).toBe(true));
  test.each(['', '.', '..', 'a/b.wav', 'a\\b.wav', 'D:b.wav'])('%j is not a bare file name', (name) =>
    expect(isBareFileName(name)).toBe(false),
  );

  test('combinations vary the last stem fastest and are made only as asked', () => {
    expect([
      ...stemPathCombinations([
        ['a1', 'a2'],
        ['b1', 'b2'],
      ]),
    ]).toEqual([
      ['a1', 'b1'],
      ['a1', 'b2'],
      ['a2', 'b1'],
      ['a2', 'b2'],
    ]);
    const many = stemPathCombinations(Array.from({ length: 40 }, (_, i) => [`x${i}`, `y${i}`]));
    expect(many.next().value).toHaveLength(40);
    expect([...stemPathCombinations([['a'], []])]).toEqual([]);
  });
});

describe('relinking', () => {
  const stems = [stem('s1', 'Bass.wav'), stem('s2', 'drums.wav'), stem('s3', 'keys.wav')];
  test.each([
    ['by file name in any letter case', ['bass.wav', 'drums.wav'], ['/new/BASS.WAV'], { s1: '/new/BASS.WAV' }],
    [
      'by pick order when no name matches and the counts agree',
      ['Bass.wav', 'drums.wav'],
      ['/n/x.wav', '/n/y.wav'],
      { s1: '/n/x.wav', s2: '/n/y.wav' },
    ],
    ['nothing when one picked file of another name', ['Bass.wav', 'drums.wav'], ['/n/x.wav'], {}],
  ])('%s', (_name, listed, picked, expected) => {
    const out = relinkedFiles(stems, listed, picked);
    expect(Object.fromEntries(Object.entries(out).map(([id, f]) => [id, f.path]))).toEqual(expected);
    for (const f of Object.values(out)) expect(f.fileName).toBe(f.path.split('/').pop());
  });
});

describe('song loading', () => {
  test('the library copy is tried first and the stored path after it fails', async () => {
    const r = rig({ files: ['/lib/a.wav', '/old/a.wav', '/lib/b.wav'] });
    r.bridge.on('audio_load_stems', (a) => {
      if ((a.stems as { path: string }[])[0].path === '/lib/a.wav') return Promise.reject('Не удалось декодировать');
      return 30;
    });
    const t = song('t1', [stem('a', 'a.wav', '/old/a.wav'), stem('b', 'b.wav')]);
    expect(await r.loader.loadTrackAudio(t)).toBe(30);
    expect(r.loads()).toEqual([
      ['/lib/a.wav', '/lib/b.wav'],
      ['/old/a.wav', '/lib/b.wav'],
    ]);
    expect(r.notice()).toBeNull();
    expect(r.loader.loadedKeyForTests()).toBe('t1:["/old/a.wav","/lib/b.wav"]');
  });

  test('a moved stem is found by name in the library; one that is nowhere is reported missing', async () => {
    const r = rig({ files: ['/lib/a.wav'] });
    r.library['b.wav'] = '/lib/2024/b.wav';
    expect(await r.loader.loadTrackAudio(song('t1', [stem('a', 'a.wav'), stem('b', 'b.wav', '/gone/b.wav')]))).toBe(30);
    expect(r.loads()).toEqual([['/lib/a.wav', '/lib/2024/b.wav']]);

    const gone = song('t2', [stem('a', 'a.wav'), stem('c', 'c.wav', '/gone/c.wav')], { title: 'Gone' });
    expect(await r.loader.loadTrackAudio(gone)).toBeNull();
    expect(r.notice()).toEqual({ trackId: 't2', trackTitle: 'Gone', files: ['c.wav'], kind: 'missing' });
    expect(r.bridge.names()).toContain('audio_unload');
  });

  test('two library files of one name give the ambiguity notice and load nothing', async () => {
    const r = rig();
    r.library['a.wav'] = null;
    expect(await r.loader.loadTrackAudio(song('t1', [stem('a', 'a.wav')], { title: 'T' }))).toBeNull();
    expect(r.notice()).toEqual({ trackId: 't1', trackTitle: 'T', files: ['a.wav'], kind: 'unreadable', reason: 'ambiguous' });
    expect(r.loads()).toEqual([]);
  });

  test('a song with one unreadable stem among many stops after a bounded number of loads', async () => {
    const stems = Array.from({ length: 10 }, (_, i) => stem(`s${i}`, `s${i}.wav`, `/old/s${i}.wav`));
    const r = rig({ files: stems.flatMap((s) => [`/lib/${s.fileName}`, s.path!]) });
    r.bridge.on('audio_load_stems', () => Promise.reject('broken header'));
    expect(await r.loader.loadTrackAudio(song('t1', stems))).toBeNull();
    expect(r.loads()).toHaveLength(MAX_LOAD_ATTEMPTS);
    expect(r.notice()).toMatchObject({ kind: 'unreadable', reason: 'broken header', files: stems.map((s) => s.fileName) });
  });

  test('a newer request wins: the older load never reports, and the engine’s supersession ends a load quietly', async () => {
    const r = rig({ files: ['/lib/a.wav', '/lib/b.wav'] });
    const first = r.loader.loadTrackAudio(song('A', [stem('a', 'a.wav')]));
    const second = r.loader.loadTrackAudio(song('B', [stem('b', 'b.wav')]));
    expect(await first).toBeNull();
    expect(await second).toBe(30);
    expect(r.loads()).toEqual([['/lib/b.wav']]);

    r.bridge.on('audio_load_stems', () => Promise.reject('audio loading superseded'));
    expect(await r.loader.loadTrackAudio(song('C', [stem('a', 'a.wav')]))).toBeNull();
    expect(r.loads()).toHaveLength(2);
    expect(r.notice()).toBeNull();
  });

  test('a song already loaded with the same files is re-armed, not loaded again', async () => {
    const r = rig({ files: ['/lib/a.wav'] });
    const t = song('t1', [stem('a', 'a.wav')], { playbackRate: 0.85 });
    await r.loader.loadTrackAudio(t);
    const before = r.bridge.calls.length;
    expect(await r.loader.loadTrackAudio(t)).toBe(30);
    const again = r.bridge.names().slice(before);
    expect(again).not.toContain('audio_load_stems');
    expect(again.slice(-2)).toEqual(['audio_set_playback_rate', 'audio_set_stems']);
  });

  test('measuring loads only the first stem, file after file, quietly; what was loaded is then loaded again in full', async () => {
    const r = rig({ files: ['/lib/a.wav', '/old/a.wav', '/lib/b.wav', '/lib/d.wav'] });
    r.bridge.on('audio_load_stems', (a) =>
      (a.stems as { path: string }[])[0].path === '/lib/a.wav' ? Promise.reject('broken header') : 300,
    );
    const held = song('t0', [stem('d', 'd.wav')]);
    await r.loader.loadTrackAudio(held);
    expect(await r.loader.measureTrackAudio(song('t1', [stem('a', 'a.wav', '/old/a.wav'), stem('b', 'b.wav')]))).toBe(300);
    expect(await r.loader.measureTrackAudio(song('t2', [stem('c', 'c.wav', '/gone/c.wav')]))).toBeNull();
    expect(await r.loader.measureTrackAudio(song('t3', []))).toBeNull();
    expect(r.notice()).toBeNull();
    await r.loader.loadTrackAudio(held);
    expect(r.loads()).toEqual([['/lib/d.wav'], ['/lib/a.wav'], ['/old/a.wav'], ['/lib/d.wav']]);
  });

  test('a song without stems plays a click track of its length', async () => {
    const r = rig();
    const t = song('t9', [], { blocks: [block('b1', { bars: 8, bpm: 120 })] });
    expect(await r.loader.loadTrackAudio(t)).toBe(16);
    expect(r.bridge.argsOf('audio_click_only')).toEqual([{ duration: 16 }]);
    expect(r.loader.loadedKeyForTests()).toBe('click:t9');
  });

  test('nothing loads while the audio is unavailable', async () => {
    const r = rig({ files: ['/lib/a.wav'] });
    r.setAvailable(false);
    expect(await r.loader.loadTrackAudio(song('t1', [stem('a', 'a.wav')]))).toBeNull();
    expect(r.bridge.calls).toEqual([]);
  });

  test('prefetch tries the next file set on an error, stops when no longer wanted, and names the song when all fail', async () => {
    const r = rig({ files: ['/lib/a.wav', '/old/a.wav'] });
    const t = song('t1', [stem('a', 'a.wav', '/old/a.wav')], { title: 'Next' });
    r.bridge.on('audio_prefetch_stems', (a) => ((a.paths as string[])[0] === '/lib/a.wav' ? Promise.reject('bad') : null));
    await r.loader.prefetchTrackAudio(t, () => true);
    expect(r.bridge.argsOf('audio_prefetch_stems')).toEqual([{ paths: ['/lib/a.wav'] }, { paths: ['/old/a.wav'] }]);

    r.bridge.on('audio_prefetch_stems', () => Promise.reject('bad'));
    await expect(r.loader.prefetchTrackAudio(t, () => true)).rejects.toBe('Не удалось заранее подготовить дорожки: Next');
    let wanted = true;
    r.bridge.on('audio_prefetch_stems', () => {
      wanted = false;
      return Promise.reject('bad');
    });
    await expect(r.loader.prefetchTrackAudio(t, () => wanted)).resolves.toBeUndefined();
  });

  test('set-list stem sets: the first and the last existing path of each stem', async () => {
    const r = rig({ files: ['/lib/a.wav', '/old/a.wav', '/lib/b.wav'] });
    const sets = await r.loader.prepareSetlistStemSets([song('t1', [stem('a', 'a.wav', '/old/a.wav'), stem('b', 'b.wav')])]);
    const paths = sets(song('t1', [stem('a', 'a.wav', '/old/a.wav'), stem('b', 'b.wav')])).map((set) => set.map((s) => s.path));
    expect(paths).toEqual([
      ['/lib/a.wav', '/lib/b.wav'],
      ['/old/a.wav', '/lib/b.wav'],
    ]);
    expect(() => sets(song('t2', [stem('x', '../x.wav')], { title: 'Lost' }))).toThrow('Не найдены пути дорожек: Lost');
  });
});
