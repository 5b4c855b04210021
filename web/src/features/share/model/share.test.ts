import { describe, expect, test, vi } from 'vitest';
import type { Project } from '../../../project';
import { block, sampleProject, track } from '../../../project/fixtures';
import { CloudClient, type CloudFiles, type RepertoireShare } from '../../cloud';
import { buildShareProject, mergeSharedProject } from './shareProject';
import { BEFORE_SHARE_KEY, createRepertoireSharing, shareLocalFiles, type SharingDeps } from './sharing';

// Three set lists over five songs; presets in nested groups, mods, banks and a MIDI cue destination.
function band(): Project {
  const base = sampleProject();
  return {
    ...base,
    presetDestinations: [
      ...base.presetDestinations,
      { id: 'd2', name: 'Synth', kind: 'midi', enabled: true, portName: 'B', channel: 2 },
      { id: 'd3', name: 'Keys', kind: 'midi', enabled: true, portName: 'C', channel: 3 },
    ],
    presetGroups: [
      { id: 'root', name: 'Root', targetId: 'd1' },
      { id: 'mid', name: 'Mid', targetId: 'd1', parentId: 'root' },
      { id: 'leaf', name: 'Leaf', targetId: 'd1', parentId: 'mid' },
      { id: 'other', name: 'Other', targetId: 'd3' },
    ],
    presets: [
      { id: 'p-block', name: 'Block', program: 1, group: 'leaf' },
      { id: 'p-bank', name: 'Bank', program: 2, group: 'other' },
      { id: 'p-pad', name: 'Pad', program: 3, group: 'root' },
      { id: 'p-mode', name: 'Mode', program: 4, group: 'root' },
      { id: 'p-unused', name: 'Unused', program: 5, group: 'other' },
    ],
    effectGroups: [{ id: 'eg1', name: 'Mods', targetId: 'd1' }],
    effects: [
      { id: 'fx-block', name: 'Delay', cc: 20, group: 'eg1' },
      { id: 'fx-pad', name: 'Verb', cc: 21, group: 'eg1' },
      { id: 'fx-unused', name: 'Chorus', cc: 22, group: 'eg1' },
    ],
    tracks: {
      a: track('a', {
        blocks: [block('b1', { presetId: 'p-block', overrides: { 'fx-block': true } })],
        pedalboardStartBankId: 'bank2',
      }),
      b: track('b', { midiCues: [{ id: 'c', name: 'Go', destinationId: 'd2', trigger: 'play', messages: [] }] }),
      c: track('c'),
      d: track('d'),
      e: track('e'),
    },
    setlists: [
      {
        id: 's1',
        name: 'One',
        trackIds: ['a', 'b'],
        modes: [{ id: 'm', name: 'M', trackOverrides: { b: { blockPresetIds: { b1: 'p-mode', b2: null } } } }],
      },
      { id: 's2', name: 'Two', trackIds: ['c'] },
      { id: 's3', name: 'Three', trackIds: ['d', 'e'] },
    ],
    pedalboardBanks: [
      { id: 'bank1', name: 'First', presetIds: [null, null, null, null] },
      { id: 'bank2', name: 'Second', presetIds: ['p-bank', null, null, null] },
      { id: 'bank3', name: 'Third', presetIds: ['p-unused', null, null, null] },
    ],
    pad: ['p-pad', 'gone'],
    padMods: ['fx-pad'],
  };
}

const ids = (items: readonly { id: string }[]) => items.map((i) => i.id);

describe('building the shared project', () => {
  test('one set list of three keeps its songs and only what they need, groups up to their roots', () => {
    const shared = buildShareProject(band(), ['s1']);
    expect(Object.keys(shared.tracks)).toEqual(['a', 'b']);
    expect(ids(shared.setlists)).toEqual(['s1']);
    expect(ids(shared.presets)).toEqual(['p-block', 'p-bank', 'p-pad', 'p-mode']);
    expect(ids(shared.effects)).toEqual(['fx-block', 'fx-pad']);
    // b has no start bank: the first bank comes along.
    expect(ids(shared.pedalboardBanks ?? [])).toEqual(['bank1', 'bank2']);
    expect(ids(shared.presetGroups)).toEqual(['root', 'mid', 'leaf', 'other']);
    expect(ids(shared.presetDestinations)).toEqual(['d1', 'd2', 'd3']);
    expect([shared.pad, shared.padMods, shared.pedalboardMode]).toEqual([['p-pad'], ['fx-pad'], 'banks']);
    expect(JSON.stringify(shared)).not.toContain('"path"');
  });

  test('nothing chosen is refused', () => {
    expect(() => buildShareProject(band(), ['nope'])).toThrow('Выберите хотя бы один сет-лист.');
  });
});

describe('merging a received project', () => {
  test("songs by id, shared destinations first with this computer's settings, local-only ones after", () => {
    const local = band();
    const shared = buildShareProject(band(), ['s1']);
    shared.tracks.a = { ...shared.tracks.a, title: 'From the master' };
    shared.presetDestinations = shared.presetDestinations.map((d) => ({ ...d, portName: 'Master port', channel: 9 }));
    shared.presetDestinations.push({ id: 'dnew', name: 'New', kind: 'midi', enabled: true, portName: 'X', channel: 1 });
    const mine = {
      ...local,
      presetDestinations: local.presetDestinations
        .filter((d) => d.id !== 'd3')
        .concat({ id: 'dmine', name: 'Mine', kind: 'midi', enabled: true, portName: 'Z', channel: 4 }),
    };
    const merged = mergeSharedProject(mine, shared);
    expect(merged.tracks.a.title).toBe('From the master');
    expect(Object.keys(merged.tracks)).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect(merged.presetDestinations.map((d) => `${d.id}:${d.portName}`)).toEqual([
      'd1:Port A',
      'd2:B',
      'd3:Master port',
      'dnew:X',
      'dmine:Z',
    ]);
    expect([merged.pad, merged.pedalboardMode]).toEqual([mine.pad, mine.pedalboardMode]);
  });

  test('a local path is kept for a shared song by its file name; something that is no project is refused', () => {
    const shared = buildShareProject(sampleProject(), ['s1']);
    expect(mergeSharedProject(sampleProject(), shared).tracks.t1.audioStems?.[0].path).toBe('/music/song.wav');
    expect(() => mergeSharedProject(sampleProject(), { tracks: 3 })).toThrow('В ссылке нет репертуара Gigwarden.');
  });
});

const SUM = 'a'.repeat(64);

function harness({ folder = '', chosen = '/received' as string | null, storeFull = false, chooser = true } = {}) {
  let project = sampleProject();
  let libraryFolder = folder;
  const stored = new Map<string, string>();
  const files = {
    digest: vi.fn(),
    upload: vi.fn(),
    download: vi.fn(async (r: { folder: string; fileName: string }) => `${r.folder}/${r.fileName}`),
    pathExists: vi.fn(async () => true),
  } satisfies CloudFiles;
  const shareClient = {
    nativeAudioSources: async (id: string) => [{ url: `https://svc/share/${id}`, authorization: '' }],
  } as unknown as CloudClient;
  const deps: SharingDeps = {
    project: () => project,
    folder: () => libraryFolder,
    client: {} as CloudClient,
    shareClient: () => shareClient,
    files,
    store: {
      setItem: (k, v) => {
        if (storeFull) throw new DOMException('full', 'QuotaExceededError');
        stored.set(k, v);
      },
      removeItem: (k) => void stored.delete(k),
    },
    chooseFolder: chooser ? vi.fn(async () => chosen) : null,
    setFolder: (f) => (libraryFolder = f),
    replaceProject: (p) => (project = p),
  };
  return { sharing: createRepertoireSharing(deps), deps, files, stored, project: () => project, folder: () => libraryFolder };
}

function shareOf(project: Project): RepertoireShare {
  return { project, audio: [{ id: 'x1', fileName: 'song.wav', sizeBytes: 3, checksum: SUM }] };
}

describe('receiving a share', () => {
  test('audio into the chosen folder, the project merged with its paths, the copy before it kept', async () => {
    const h = harness();
    const incoming = buildShareProject(sampleProject(), ['s1']);
    incoming.tracks.t2 = { ...incoming.tracks.t2, title: 'Shared title' };
    const before = JSON.stringify(h.project());
    const progress: string[] = [];
    await h.sharing.receive('f'.repeat(64), shareOf(incoming), (text) => progress.push(text));
    expect(progress).toEqual(['1 из 1: song.wav']);
    expect(h.files.download.mock.calls[0][0]).toMatchObject({
      url: 'https://svc/share/x1',
      authorization: '',
      folder: '/received',
      checksum: SUM,
      sizeBytes: 3,
    });
    expect(h.project().tracks.t2.title).toBe('Shared title');
    expect(h.project().tracks.t1.audioStems?.[0].path).toBe('/received/song.wav');
    expect(h.folder()).toBe('/received');
    expect(h.stored.get(BEFORE_SHARE_KEY)).toBe(before);

    const second = JSON.stringify(h.project());
    await h.sharing.receive('f'.repeat(64), shareOf(incoming), () => {});
    expect(h.stored.get(BEFORE_SHARE_KEY)).toBe(second);
  });

  test('a full storage for the copy before the share does not stop the receive', async () => {
    const h = harness({ storeFull: true });
    await h.sharing.receive('f'.repeat(64), shareOf(buildShareProject(sampleProject(), ['s1'])), () => {});
    expect(h.folder()).toBe('/received');
    expect(h.stored.has(BEFORE_SHARE_KEY)).toBe(false);
  });

  test('no folder chosen, or a download failing, changes nothing', async () => {
    const none = harness({ chosen: null });
    const before = none.project();
    await expect(none.sharing.receive('f'.repeat(64), shareOf(before), () => {})).rejects.toThrow('Выберите папку для аудио.');
    const failing = harness();
    failing.files.download.mockRejectedValueOnce('контрольная сумма song.wav не совпала');
    await expect(failing.sharing.receive('f'.repeat(64), shareOf(before), () => {})).rejects.toBe(
      'контрольная сумма song.wav не совпала',
    );
    expect([none.project(), failing.project(), failing.folder()]).toEqual([before, sampleProject(), '']);
  });
});

test('a page without a folder chooser cannot receive, and a receive asked of it changes nothing', async () => {
  const h = harness({ chooser: false, folder: '/library' });
  const before = h.project();
  expect(h.sharing.canReceive).toBe(false);
  await expect(h.sharing.receive('f'.repeat(64), shareOf(before), () => {})).rejects.toThrow('Выберите папку для аудио.');
  expect([h.project(), h.folder(), h.files.download.mock.calls.length]).toEqual([before, '/library', 0]);
  expect(harness().sharing.canReceive).toBe(true);
});

describe('publishing', () => {
  test('signed out: asks to sign in first', async () => {
    const h = harness();
    h.deps.client = { refreshSession: () => {}, signedIn: false } as unknown as CloudClient;
    await expect(createRepertoireSharing(h.deps).publish(['s1'], () => {})).rejects.toThrow(
      'Войдите в облако в настройках и подключите хранилище для аудио.',
    );
  });

  test('the files to send come from the library when one is set, else from each stem; unsafe names stay out', () => {
    const project = sampleProject();
    project.tracks.t2.audioStems = [
      { id: 'x', name: 'x', fileName: '../up.wav', path: '/elsewhere/up.wav', enabled: true, volume: 1 },
    ];
    expect(shareLocalFiles(project, ['song.wav', '../up.wav'], '/lib/')).toEqual([
      { fileName: 'song.wav', path: '/lib/song.wav' },
    ]);
    expect(shareLocalFiles(project, ['song.wav', '../up.wav'], '')).toEqual([
      { fileName: 'song.wav', path: '/music/song.wav' },
      { fileName: '../up.wav', path: '/elsewhere/up.wav' },
    ]);
  });
});
