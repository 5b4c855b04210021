import { describe, expect, test, vi } from 'vitest';
import { DICTIONARY } from '../../../i18n/dictionary';
import { migrateProject, serializeProjectForStorage, type Project } from '../../../project';
import { sampleProject } from '../../../project/fixtures';
import { memoryStore } from '../api/testing';
import { canonicalJson, projectFingerprint, textFingerprint } from './fingerprint';
import { prepareLocalAudio } from './prepare';
import { createSyncOperations, IDLE_SYNC, type SyncState } from './syncOperations';
import { decideCloudSync, loadSyncRecord, saveSyncRecord, syncRecordKey } from './syncRecord';
import { fakeFiles, fakeRegistry, sum, type RegistryOptions } from './testing';

describe('canonical JSON and the fingerprint', () => {
  test.each<[unknown, string]>([
    [{ b: 1, a: [true, null], c: undefined }, '{"a":[true,null],"b":1}'],
    [[undefined, 1e21, 1e-7, 0.000001, 2.5, -0, NaN, Infinity], '[null,1e+21,1e-7,0.000001,2.5,0,null,null]'],
    [{ é: 'a"\n', B: 1, a: 2 }, '{"B":1,"a":2,"é":"a\\"\\n"}'],
    [undefined, 'null'],
  ])('canonicalJson(%j)', (value, text) => {
    expect(canonicalJson(value)).toBe(text);
  });

  test('steps 2 to 4 over "abc"', () => {
    expect(textFingerprint('abc')).toBe('3:7aigaz:104zd3j');
  });

  test('two key orders give one fingerprint; a local path is not part of it; a title is', () => {
    const project = sampleProject();
    const reordered = JSON.parse(canonicalJson(project)) as Project;
    expect(projectFingerprint(reordered)).toBe(projectFingerprint(project));
    const moved = structuredClone(project);
    moved.tracks.t1.audioStems![0].path = '/elsewhere/song.wav';
    expect(projectFingerprint(moved)).toBe(projectFingerprint(project));
    moved.tracks.t1.title = 'Other';
    expect(projectFingerprint(moved)).not.toBe(projectFingerprint(project));
  });
});

describe('the sync record and the decision', () => {
  test.each<[string, string | null]>([
    ['{', null],
    [JSON.stringify({ baseRevision: 0, fingerprint: 'f', syncedAt: 'x' }), null],
    [JSON.stringify({ baseRevision: 1.5, fingerprint: 'f', syncedAt: 'x' }), null],
    [JSON.stringify({ baseRevision: 2, fingerprint: 3, syncedAt: 'x' }), null],
    [JSON.stringify({ baseRevision: 2, fingerprint: 'f', syncedAt: 'x' }), 'f'],
  ])('a stored %s reads as %s', (text, fingerprint) => {
    const store = memoryStore({ [syncRecordKey('u1')]: text });
    expect(loadSyncRecord('u1', store)?.fingerprint ?? null).toBe(fingerprint);
  });

  test('saving stamps the fingerprint and the moment', () => {
    const store = memoryStore();
    saveSyncRecord('u1', 4, sampleProject(), store, new Date('2025-03-01T10:00:00Z'));
    expect(loadSyncRecord('u1', store)).toEqual({
      baseRevision: 4,
      fingerprint: projectFingerprint(sampleProject()),
      syncedAt: '2025-03-01T10:00:00.000Z',
    });
  });

  test.each<[number, boolean, string]>([
    [6, true, 'conflict'],
    [6, false, 'pull'],
    [5, true, 'push'],
    [5, false, 'none'],
  ])('remote %i with local changed %s: %s', (revision, changed, action) => {
    expect(decideCloudSync({ baseRevision: 5, changed }, { revision }).action).toBe(action);
  });
});

const FILES: Record<string, [number, string]> = { '/music/song.wav': [10, sum('1')], '/music/click.wav': [20, sum('2')] };
const t = (key: string) => DICTIONARY.ru[key as keyof typeof DICTIONARY.ru];

interface Setup extends RegistryOptions {
  project?: Project;
  folder?: string;
  hasStorage?: boolean;
  record?: { revision: number; project: Project };
  files?: Record<string, [number, string]>;
  chosenFolder?: string;
}

function harness(setup: Setup = {}) {
  const registry = fakeRegistry(setup);
  const core = fakeFiles(setup.files ?? FILES);
  const store = memoryStore();
  if (setup.record) saveSyncRecord('u1', setup.record.revision, setup.record.project, store);
  let current = setup.project ?? sampleProject();
  let folder = setup.folder ?? '';
  const state: SyncState = { ...IDLE_SYNC };
  const replaced: Project[] = [];
  const deps = {
    client: registry.client,
    files: core,
    store,
    t,
    lang: 'ru' as const,
    project: () => current,
    folder: () => folder,
    hasStorage: () => setup.hasStorage ?? true,
    replaceProject: (p: Project) => {
      current = migrateProject(p);
      replaced.push(current);
      return current;
    },
    chooseFolder: vi.fn(async () => {
      folder = setup.chosenFolder ?? '';
      return setup.chosenFolder;
    }),
    cloudListed: vi.fn(),
    refreshObjectCount: vi.fn(async () => {}),
    libraryChanged: vi.fn(),
    signedOut: vi.fn(),
    update: (patch: Partial<SyncState>) => Object.assign(state, patch),
    state: () => state,
  };
  const ops = createSyncOperations(deps);
  return {
    ...registry,
    core,
    store,
    state,
    replaced,
    deps,
    ops,
    record: () => loadSyncRecord('u1', store),
    current: () => current,
  };
}

const stored = (project: Project) => serializeProjectForStorage(project);
const retitled = (title: string) => {
  const project = sampleProject();
  project.tracks.t2.title = title;
  return project;
};

describe('the sync button', () => {
  test('with nothing in the cloud the first push sends the audio and the repertoire', async () => {
    const h = harness();
    await h.ops.syncRepertoire();
    expect(h.state).toMatchObject({ error: '', progress: null, conflict: null });
    expect(h.state.result).toEqual({ direction: 'push', uploaded: 2, skipped: 0, downloaded: 0, pending: 0, unavailable: 0 });
    expect(h.cloud.repertoire).toEqual({ revision: 1, document: stored(sampleProject()) });
    expect(h.record()).toMatchObject({ baseRevision: 1, fingerprint: projectFingerprint(sampleProject()) });
    expect(h.deps.refreshObjectCount).toHaveBeenCalled();
  });

  test('without a storage account the push says so and saves nothing', async () => {
    const h = harness({ hasStorage: false });
    await h.ops.syncRepertoire();
    expect(h.state.error).toBe('Сначала подключите облако для проекта и аудиофайлов');
    expect([h.cloud.repertoire, h.record()]).toEqual([null, null]);
  });

  test('a first sync of an equal project takes the cloud revision as base, with no choice', async () => {
    const h = harness({
      repertoire: { revision: 7, document: stored(sampleProject()) },
      entries: [
        { id: 'e1', fileName: 'song.wav', sizeBytes: 10, checksum: sum('1') },
        { id: 'e2', fileName: 'click.wav', sizeBytes: 20, checksum: sum('2') },
      ],
    });
    await h.ops.syncRepertoire();
    expect(h.state.conflict).toBeNull();
    expect(h.state.result).toMatchObject({ direction: 'none', uploaded: 0, skipped: 2 });
    expect(h.record()?.baseRevision).toBe(7);
  });

  test('a first sync of a different project asks, naming no local base', async () => {
    const h = harness({ repertoire: { revision: 3, document: stored(retitled('Cloud')) } });
    await h.ops.syncRepertoire();
    expect(h.state.conflict).toMatchObject({ localBase: null, remote: { revision: 3 } });
    expect([h.state.progress, h.replaced.length, h.record()]).toEqual([null, 0, null]);
  });

  test.each<[string, number, Project, number, string, number | null]>([
    ['the cloud went back below the base', 5, sampleProject(), 3, 'conflict', 5],
    ['both changed', 2, retitled('Here'), 3, 'conflict', 2],
    ['only a local path changed: nothing to do', 3, sampleProject(), 3, 'none', null],
  ])('%s', async (_, base, current, remote, expected, localBase) => {
    const moved = structuredClone(current);
    moved.tracks.t1.audioStems![0].path = '/music/song.wav';
    const h = harness({
      project: moved,
      record: { revision: base, project: sampleProject() },
      repertoire: { revision: remote, document: stored(retitled('Cloud')) },
      entries: [
        { id: 'e1', fileName: 'song.wav', sizeBytes: 10, checksum: sum('1') },
        { id: 'e2', fileName: 'click.wav', sizeBytes: 20, checksum: sum('2') },
      ],
    });
    await h.ops.syncRepertoire();
    if (expected === 'conflict') expect(h.state.conflict?.localBase).toBe(localBase);
    else expect(h.state.result?.direction).toBe(expected);
  });

  test('a cloud that moved on while nothing changed here is pulled, keeping local paths', async () => {
    const h = harness({
      folder: '/music',
      record: { revision: 2, project: sampleProject() },
      repertoire: { revision: 3, document: stored(retitled('From the band')) },
    });
    await h.ops.syncRepertoire();
    expect(h.current().tracks.t2.title).toBe('From the band');
    expect(h.current().tracks.t1.audioStems![0].path).toBe('/music/song.wav');
    expect(h.state.result).toMatchObject({ direction: 'pull', downloaded: 0, unavailable: 2 });
    expect(h.record()).toMatchObject({ baseRevision: 3, fingerprint: projectFingerprint(h.current()) });
  });

  test('a change here with the cloud where it was is pushed on its base', async () => {
    const h = harness({
      project: retitled('Mine'),
      record: { revision: 4, project: sampleProject() },
      repertoire: { revision: 4, document: stored(sampleProject()) },
    });
    await h.ops.syncRepertoire();
    expect(h.cloud.repertoire?.revision).toBe(5);
    expect(h.record()?.baseRevision).toBe(5);
  });

  test('a pull without a library folder keeps the cloud files as a pending download, then a chosen folder gets them', async () => {
    const h = harness({
      project: { ...sampleProject(), tracks: {} },
      files: {},
      record: { revision: 1, project: { ...sampleProject(), tracks: {} } },
      repertoire: { revision: 2, document: stored(sampleProject()) },
      entries: [
        { id: 'e1', fileName: 'song.wav', sizeBytes: 10, checksum: sum('1') },
        { id: 'e2', fileName: 'click.wav', sizeBytes: 20, checksum: sum('2') },
      ],
      chosenFolder: '/new',
    });
    await h.ops.syncRepertoire();
    expect(h.state.result).toMatchObject({ direction: 'pull', pending: 2, downloaded: 0 });
    expect(h.state.pending?.files.map((f) => f.fileName)).toEqual(['click.wav', 'song.wav']);
    await h.ops.chooseFolderAndDownload();
    expect(h.core.download.mock.calls.map(([r]) => `${r.folder}/${r.fileName}`)).toEqual(['/new/click.wav', '/new/song.wav']);
    expect(h.current().tracks.t1.audioStems!.map((s) => s.path)).toEqual(['/new/song.wav', '/new/click.wav']);
    expect(h.state).toMatchObject({ pending: null, result: { direction: 'pull', downloaded: 2, pending: 0 } });
    expect(h.deps.libraryChanged).toHaveBeenCalled();
    expect(h.record()?.baseRevision).toBe(2);
  });

  test('a push answered 409 ends in a new conflict from the cloud as it is now', async () => {
    const h = harness({
      project: retitled('Mine'),
      record: { revision: 4, project: sampleProject() },
      repertoire: { revision: 4, document: stored(sampleProject()) },
      overrides: { 'PUT /repertoire': { status: 409, body: { error: 'конфликт' } } },
    });
    await h.ops.syncRepertoire();
    expect(h.state).toMatchObject({ error: '', progress: null, conflict: { localBase: 4, remote: { revision: 4 } } });
    expect(h.record()?.baseRevision).toBe(4);
  });

  test('choosing this computer pushes on the cloud revision; a second 409 asks again from there', async () => {
    const h = harness({ project: retitled('Mine'), repertoire: { revision: 3, document: stored(retitled('Cloud')) } });
    await h.ops.syncRepertoire();
    h.cloud.repertoire = { revision: 4, document: stored(retitled('Cloud again')) };
    await h.ops.useThisComputer();
    expect(h.state.conflict).toMatchObject({ localBase: 3, remote: { revision: 4 } });
    await h.ops.useThisComputer();
    expect([h.state.conflict, h.cloud.repertoire.revision, h.record()?.baseRevision]).toEqual([null, 5, 5]);
    expect(h.state.result?.direction).toBe('push');
  });

  test('choosing the cloud replaces the project with it', async () => {
    const h = harness({ project: retitled('Mine'), repertoire: { revision: 3, document: stored(retitled('Cloud')) } });
    await h.ops.syncRepertoire();
    await h.ops.useCloud();
    expect([h.current().tracks.t2.title, h.state.conflict, h.record()?.baseRevision]).toEqual(['Cloud', null, 3]);
  });

  test.each<[string, Setup, string, boolean]>([
    [
      'a damaged cloud document',
      { repertoire: { revision: 1, document: { tracks: 5 } } },
      'Облачный репертуар повреждён или создан более новой версией приложения.',
      false,
    ],
    ['a 401', { overrides: { 'GET /repertoire': { status: 401, body: { error: 'войдите снова' } } } }, 'войдите снова', true],
  ])("%s ends in the panel's error", async (_, setup, error, signedOut) => {
    const h = harness(setup);
    await h.ops.syncRepertoire();
    expect([h.state.error, h.state.progress, h.deps.signedOut.mock.calls.length > 0]).toEqual([error, null, signedOut]);
  });
});

describe('preparing local audio', () => {
  test('known paths first, then the library; unsafe names stay missing; cloud entries by lower-case name', async () => {
    const project = sampleProject();
    project.tracks.t1.audioStems![0].path = '/gone/song.wav';
    project.tracks.t2.audioStems = [{ id: 'x', name: 'x', fileName: '../escape.wav', enabled: true, volume: 1 }];
    const exists = new Set(['/lib/song.wav', '/music/click.wav', '/lib/../escape.wav']);
    const plan = await prepareLocalAudio(project, '/lib/', {
      pathExists: async (p) => exists.has(p),
      listCloudAudio: async () => [{ id: 'e', fileName: '../Escape.wav', sizeBytes: 1, checksum: sum('e') }],
    });
    expect(plan.localPaths).toEqual([
      { fileName: 'click.wav', path: '/music/click.wav' },
      { fileName: 'song.wav', path: '/lib/song.wav' },
    ]);
    expect(plan.files.map((f) => f.id)).toEqual(['e']);
    expect(plan.unavailable).toEqual(['click.wav', 'song.wav']);
    expect(plan.project.tracks.t1.audioStems![0].path).toBe('/lib/song.wav');
  });
});
