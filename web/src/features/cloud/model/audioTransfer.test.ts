import { describe, expect, test, vi } from 'vitest';
import type { Project } from '../../../project';
import { sampleProject, track } from '../../../project/fixtures';
import {
  collectAudioFileNames,
  downloadMissingAudio,
  pushAudioToCloud,
  pushRepertoireToCloud,
  type CloudProgress,
} from './audioTransfer';
import { fakeFiles, fakeRegistry, sum } from './testing';

function projectOf(names: string[]): Project {
  const stems = names.map((fileName, i) => ({ id: `s${i}`, name: fileName, fileName, enabled: true, volume: 1 }));
  return { ...sampleProject(), tracks: { t1: track('t1', { audioStems: stems }) } };
}

const A = sum('a');
const B = sum('b');
const local = (names: string[]) => names.map((fileName) => ({ fileName, path: `/lib/${fileName}` }));

async function push(
  options: Parameters<typeof fakeRegistry>[0],
  names: string[],
  files: Record<string, [number, string]>,
  repair = false,
) {
  const registry = fakeRegistry(options);
  const core = fakeFiles(files);
  const progress: CloudProgress[] = [];
  const outcome = await pushAudioToCloud(
    registry.client,
    core,
    projectOf(names),
    local(names),
    (p) => progress.push(p),
    repair,
  ).catch((e: Error) => e);
  return { ...registry, core, progress, outcome };
}

describe('collectAudioFileNames', () => {
  test('stems count, a track without stems brings its legacy name; trimmed, once each, by code units', () => {
    const project: Project = {
      ...sampleProject(),
      tracks: {
        t1: track('t1', {
          audioName: 'ignored.wav',
          audioStems: [
            { id: 'a', name: '', fileName: ' b.wav ', enabled: true, volume: 1 },
            { id: 'b', name: '', fileName: '', enabled: true, volume: 1 },
            { id: 'c', name: '', fileName: 'B.wav', enabled: true, volume: 1 },
          ],
        }),
        t2: track('t2', { audioStems: [], audioName: 'b.wav' }),
        t3: track('t3', { audioStems: [], audioName: ' Я.wav' }),
      },
    };
    expect(collectAudioFileNames(project)).toEqual(['B.wav', 'b.wav', 'Я.wav']);
  });
});

describe('pushing audio', () => {
  test('a copy with the same checksum that verifies is skipped and read once', async () => {
    const run = await push({ entries: [{ id: 'e1', fileName: 'a.wav', sizeBytes: 10, checksum: A }] }, ['a.wav'], {
      '/lib/a.wav': [10, A],
    });
    expect(run.outcome).toEqual({ uploaded: 0, skipped: 1 });
    expect(run.core.digest).toHaveBeenCalledTimes(1);
    expect(run.calls('POST', /\/audio$/)).toHaveLength(0);
  });

  test('the same name with another checksum is registered again as a new file', async () => {
    const run = await push({ entries: [{ id: 'e1', fileName: 'a.wav', sizeBytes: 10, checksum: B }] }, ['a.wav'], {
      '/lib/a.wav': [10, A],
    });
    expect(run.outcome).toEqual({ uploaded: 1, skipped: 0 });
    expect(run.calls('POST', /\/audio$/).map((r) => r.body)).toEqual([{ file_name: 'a.wav', size_bytes: 10, checksum: A }]);
    expect(run.core.upload).toHaveBeenCalledWith(
      '/lib/a.wav',
      'https://storage.test/upload/id1',
      { 'x-k': 'v' },
      expect.any(Function),
    );
  });

  test('repair: a copy answering 503 with a matching local file is registered with repair_id and completed as a repair', async () => {
    const registry = fakeRegistry({
      entries: [{ id: 'e1', fileName: 'a.wav', sizeBytes: 10, checksum: A }],
      missingCopies: ['e1'],
    });
    const complete = vi.spyOn(registry.client, 'completeAudio');
    const core = fakeFiles({ '/lib/a.wav': [10, A] });
    const result = await pushAudioToCloud(registry.client, core, projectOf(['a.wav']), local(['a.wav']), () => {}, true);
    expect(result).toEqual({ uploaded: 1, skipped: 0 });
    expect(registry.calls('POST', /\/audio$/)[0].body).toMatchObject({ repair_id: 'e1' });
    expect(complete).toHaveBeenCalledWith('e1', true);
  });

  test.each<[string, boolean, [number, string], string]>([
    [
      'repair with another version',
      true,
      [10, B],
      'синхронизация не завершена: a.wav: Для восстановления нужна локальная копия той же версии файла. Выберите оригинал и повторите синхронизацию.',
    ],
    [
      'the same checksum but another size',
      false,
      [11, A],
      'синхронизация не завершена: a.wav: Для восстановления нужна локальная копия той же версии файла. Выберите оригинал и повторите синхронизацию.',
    ],
  ])('%s fails the file', async (_, repair, file, message) => {
    const run = await push(
      { entries: [{ id: 'e1', fileName: 'a.wav', sizeBytes: 10, checksum: A }], missingCopies: ['e1'] },
      ['a.wav'],
      { '/lib/a.wav': file },
      repair,
    );
    expect(run.outcome).toMatchObject({ name: 'CloudPushIncompleteError', message });
  });

  test('a name with neither a local file nor a cloud entry fails the push', async () => {
    const registry = fakeRegistry();
    const outcome = await pushAudioToCloud(registry.client, fakeFiles(), projectOf(['gone.wav']), [], () => {}).catch(
      (e: Error) => e,
    );
    expect(outcome).toMatchObject({
      failed: [{ fileName: 'gone.wav', reason: 'нет ни доступного локального файла, ни готовой копии в облаке' }],
    });
  });

  test('a cloud entry that no longer verifies and has no local original fails with both reasons', async () => {
    const registry = fakeRegistry({
      entries: [{ id: 'e1', fileName: 'a.wav', sizeBytes: 1, checksum: A }],
      missingCopies: ['e1'],
    });
    const outcome = await pushAudioToCloud(registry.client, fakeFiles(), projectOf(['a.wav']), [], () => {}).catch(
      (e: Error) => e,
    );
    expect(outcome).toMatchObject({
      failed: [{ fileName: 'a.wav', reason: 'нет копии Нет доступного локального оригинала для восстановления.' }],
    });
  });

  test('a registration saying already present for a copy that verifies is skipped though queued', async () => {
    const run = await push(
      { alreadyPresent: { 'a.wav': 'e9' }, entries: [{ id: 'e9', fileName: 'a.wav', sizeBytes: 10, checksum: B }] },
      ['a.wav'],
      { '/lib/a.wav': [10, A] },
    );
    expect(run.outcome).toEqual({ uploaded: 0, skipped: 1 });
    expect(run.core.upload).not.toHaveBeenCalled();
  });

  test('already present but not verifying: registered again as a repair of that id', async () => {
    const run = await push({ alreadyPresent: { 'a.wav': 'e9' }, missingCopies: ['e9'] }, ['a.wav'], { '/lib/a.wav': [10, A] });
    expect(run.outcome).toEqual({ uploaded: 1, skipped: 0 });
    expect(run.calls('POST', /\/audio$/).map((r) => (r.body as { repair_id?: string }).repair_id)).toEqual([undefined, 'e9']);
  });

  test('one file failing does not stop the others; every failure is listed', async () => {
    const run = await push({}, ['a.wav', 'b.wav', 'c.wav'], { '/lib/a.wav': [1, A], '/lib/c.wav': [1, B] });
    expect(run.outcome).toMatchObject({ failed: [{ fileName: 'b.wav', reason: '/lib/b.wav: No such file or directory' }] });
    expect(run.core.upload).toHaveBeenCalledTimes(2);
  });

  test('progress through the check and upload phases', async () => {
    const run = await push(
      { entries: [{ id: 'e1', fileName: 'a.wav', sizeBytes: 100, checksum: A }] },
      ['a.wav', 'b.wav', 'c.wav'],
      {
        '/lib/a.wav': [100, A],
        '/lib/b.wav': [100, B],
        '/lib/c.wav': [300, sum('c')],
      },
    );
    expect(run.outcome).toEqual({ uploaded: 2, skipped: 1 });
    expect(run.progress.map((p) => `${p.message}|${p.current}/${p.total}|${p.percent}`)).toEqual([
      'Проверяю файлы|0/3|0',
      'Проверяю a.wav|0/3|0',
      'Проверено файлов: 1 из 3|1/3|33',
      'Проверяю b.wav|1/3|33',
      'Проверено файлов: 2 из 3|2/3|67',
      'Проверяю c.wav|2/3|67',
      'Проверено файлов: 3 из 3|3/3|100',
      'Загружаю b.wav|0/2|0',
      'Загружаю b.wav|0/2|13',
      'Загружаю b.wav|0/2|25',
      'Обработано файлов: 1 из 2|1/2|25',
      'Загружаю c.wav|1/2|25',
      'Загружаю c.wav|1/2|63',
      'Загружаю c.wav|1/2|100',
      'Обработано файлов: 2 из 2|2/2|100',
    ]);
  });

  test('with nothing to check or upload the percentages read 100', async () => {
    const registry = fakeRegistry({ entries: [{ id: 'e1', fileName: 'a.wav', sizeBytes: 1, checksum: A }] });
    const progress: CloudProgress[] = [];
    await pushAudioToCloud(registry.client, fakeFiles(), projectOf(['a.wav']), [], (p) => progress.push(p));
    expect(progress).toEqual([{ message: 'Проверяю файлы', current: 0, total: 0, percent: 0 }]);
    const queued = await push({ entries: [{ id: 'e1', fileName: 'a.wav', sizeBytes: 1, checksum: A }] }, ['a.wav'], {
      '/lib/a.wav': [1, A],
    });
    expect(queued.progress.at(-1)).toMatchObject({ percent: 100 });
  });

  test('the listing failing ends the push at once with its own error', async () => {
    const registry = fakeRegistry({ overrides: { 'GET /audio': { status: 500, body: { error: 'сломалось' } } } });
    const core = fakeFiles({ '/lib/a.wav': [1, A] });
    await expect(pushAudioToCloud(registry.client, core, projectOf(['a.wav']), local(['a.wav']), () => {})).rejects.toMatchObject(
      {
        name: 'CloudError',
        message: 'сломалось',
      },
    );
    expect(core.digest).not.toHaveBeenCalled();
  });

  test('the repertoire is saved after its audio, and not when the audio failed', async () => {
    const ok = fakeRegistry({ overrides: { 'PUT /repertoire': { status: 200, body: { revision: 8 } } } });
    const stored = projectOf(['a.wav']);
    const messages: string[] = [];
    const result = await pushRepertoireToCloud(ok.client, fakeFiles({ '/lib/a.wav': [1, A] }), stored, local(['a.wav']), 7, (p) =>
      messages.push(p.message),
    );
    expect(result).toEqual({ uploaded: 1, skipped: 0, revision: 8 });
    expect(ok.calls('PUT', /\/repertoire$/)[0].body).toEqual({ document: stored, base_revision: 7 });
    expect(messages.slice(-2)).toEqual(['Сохраняю репертуар…', 'Готово']);
    const failing = fakeRegistry();
    await expect(pushRepertoireToCloud(failing.client, fakeFiles(), stored, local(['a.wav']), 7, () => {})).rejects.toMatchObject(
      {
        name: 'CloudPushIncompleteError',
      },
    );
    expect(failing.calls('PUT', /\/repertoire$/)).toHaveLength(0);
  });
});

describe('downloading cloud audio', () => {
  const texts = { downloading: 'Скачиваю аудиофайлы…', downloadingFile: 'Скачиваю ' };
  const entries = [
    { id: 'x', fileName: 'a.wav', sizeBytes: 4, checksum: A },
    { id: 'y', fileName: 'b.wav', sizeBytes: 5, checksum: B },
  ];

  test('each entry is saved into the folder through its sources and attached by name', async () => {
    const registry = fakeRegistry({ overrides: { 'GET /audio/x/url': { status: 404 }, 'GET /audio/y/url': { status: 404 } } });
    const core = fakeFiles();
    const progress: string[] = [];
    const after = vi.fn();
    const project = await downloadMissingAudio(
      registry.client,
      core,
      projectOf(['A.wav', 'b.wav']),
      '/music',
      entries,
      (p) => progress.push(`${p.message}|${p.current}/${p.total}|${p.percent}`),
      texts,
      after,
    );
    expect(project.tracks.t1.audioStems?.map((s) => s.path)).toEqual(['/music/a.wav', '/music/b.wav']);
    expect(core.download.mock.calls[0][0]).toEqual({
      url: 'https://service.test/api/audio/x/content',
      authorization: 'Bearer tok-1',
      folder: '/music',
      fileName: 'a.wav',
      checksum: A,
      sizeBytes: 4,
    });
    expect(progress).toEqual([
      'Скачиваю аудиофайлы…|0/2|0',
      'Скачиваю a.wav|0/2|0',
      'Скачиваю аудиофайлы…|1/2|50',
      'Скачиваю b.wav|1/2|50',
      'Скачиваю аудиофайлы…|2/2|100',
    ]);
    expect(after).toHaveBeenCalledTimes(1);
  });

  test('a failure stops the loop and attaches nothing', async () => {
    const registry = fakeRegistry({ overrides: { 'GET /audio/x/url': { status: 404 }, 'GET /audio/y/url': { status: 404 } } });
    const core = fakeFiles();
    core.download.mockRejectedValueOnce('контрольная сумма a.wav не совпала');
    await expect(
      downloadMissingAudio(registry.client, core, projectOf(['a.wav', 'b.wav']), '/music', entries, () => {}, texts),
    ).rejects.toBe('контрольная сумма a.wav не совпала');
    expect(core.download).toHaveBeenCalledTimes(1);
  });
});
