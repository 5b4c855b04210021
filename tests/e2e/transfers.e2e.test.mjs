// The media library and transfer commands through the loopback bridge, against the stand-in storage
// server over HTTPS. The program trusts the server's throw-away certificate authority only through the
// test setting GW_TEST_TRUST_ROOTS. The upload's progress channel needs a page: it runs in chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtemp, mkdir, readFile, readdir, rm, symlink, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from './serve.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const makeCerts = join(here, '..', '..', 'tools', 'storage', 'make-test-certs');
const browserPath = process.env.GW_CHROMIUM ?? '/usr/bin/chromium';

let home;
let storage;
let ports;
let app;
let context;
const song = Buffer.from(Array.from({ length: 200_000 }, (_, i) => (i * 7919) % 251));
const songSum = createHash('sha256').update(song).digest('hex');

async function startStorage(root, certs) {
  const bin = process.env.GW_STORAGE_BIN;
  if (!bin) throw new Error('GW_STORAGE_BIN names the stand-in storage server');
  const child = spawn(bin, ['--cert', join(certs, 'server.pem'), '--key', join(certs, 'server.key'), '--root', root],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`gw_storage exited with ${code}`)));
    createInterface({ input: child.stdout }).once('line', resolve);
  });
  const m = /^storage https=(\d+) https2=(\d+) http=(\d+)$/.exec(line);
  return { child, https: Number(m[1]), https2: Number(m[2]), http: Number(m[3]) };
}

const https = (path) => `https://127.0.0.1:${ports.https}${path}`;

before(async () => {
  home = await mkdtemp(join(tmpdir(), 'gw-transfers-'));
  const certs = join(home, 'certs');
  execFileSync(makeCerts, [certs]);
  await mkdir(join(home, 'root'));
  await writeFile(join(home, 'root', 'a.mp3'), song);
  storage = await startStorage(join(home, 'root'), certs);
  ports = storage;
  process.env.GW_TEST_TRUST_ROOTS = join(certs, 'ca.pem');
  app = await startServer();
});

after(async () => {
  await context?.close();
  if (app) assert.equal(await app.stop(), 0);
  storage?.child.kill('SIGTERM');
  if (home) await rm(home, { recursive: true, force: true });
});

test('download_audio_to_folder follows redirects and keeps only a file whose checksum holds', async () => {
  const folder = join(home, 'library');
  const args = { url: https('/redirect/cross/2/a.mp3'), authorization: '', folder, fileName: 'a.mp3', checksum: songSum.toUpperCase() };
  assert.deepEqual(await app.invoke('download_audio_to_folder', args), { ok: join(folder, 'a.mp3') });
  assert.deepEqual(await readFile(join(folder, 'a.mp3')), song);

  const wrong = { ...args, fileName: 'b.mp3', checksum: '0'.repeat(64) };
  assert.deepEqual(await app.invoke('download_audio_to_folder', wrong), { error: 'контрольная сумма b.mp3 не совпала' });
  assert.deepEqual(await app.invoke('download_audio_to_folder', { ...args, url: https('/redirect/rel/6/a.mp3'), fileName: 'c.mp3' }),
    { error: 'Облако отправило слишком много перенаправлений.' });
  assert.deepEqual(await app.invoke('download_audio_to_folder', { ...args, fileName: '../x.mp3' }),
    { error: 'Облако вернуло небезопасное имя файла' });
  assert.deepEqual(await app.invoke('download_audio_to_folder', { ...args, url: 'http://storage.example/a.mp3' }),
    { error: 'Хранилище должно использовать HTTPS' });
  // The length the repertoire states bounds the body.
  assert.deepEqual(await app.invoke('download_audio_to_folder', { ...args, fileName: 'd.mp3', sizeBytes: song.length - 1 }),
    { error: 'Облако прислало файл «d.mp3» больше заявленного размера.' });
  assert.deepEqual(await readdir(folder), ['a.mp3']);  // nothing half-written stays behind

  const { checksum, ...noChecksum } = args;
  assert.deepEqual(await app.invoke('download_audio_to_folder', noChecksum), {
    error: 'invalid args `checksum` for command `download_audio_to_folder`: command download_audio_to_folder missing required key checksum',
  });
});

test('copy_audio_to_folder picks a free name and find_library_audio finds names once', async () => {
  const library = join(home, 'media');
  const picked = join(home, 'picked', 'take.wav');
  await mkdir(dirname(picked), { recursive: true });
  await writeFile(picked, 'first take');
  assert.deepEqual(await app.invoke('copy_audio_to_folder', { sourcePath: picked, folder: library, fileName: 'ignored' }),
    { ok: join(library, 'take.wav') });
  await writeFile(picked, 'second take');
  assert.deepEqual(await app.invoke('copy_audio_to_folder', { sourcePath: picked, folder: library }),
    { ok: join(library, 'take (2).wav') });
  assert.equal(await readFile(join(library, 'take (2).wav'), 'utf8'), 'second take');
  // The library file itself, reached through a link: nothing is copied.
  await symlink(join(library, 'take.wav'), join(home, 'picked', 'link.wav'));
  await symlink(library, join(home, 'media-link'));
  assert.deepEqual(await app.invoke('copy_audio_to_folder', { sourcePath: join(library, 'take.wav'), folder: join(home, 'media-link') }),
    { ok: join(home, 'media-link', 'take.wav') });
  assert.deepEqual(await app.invoke('copy_audio_to_folder', { sourcePath: join(home, 'nothing.wav'), folder: library }),
    { error: `исходный аудиофайл не найден: ${join(home, 'nothing.wav')}` });

  await mkdir(join(library, 'sub', 'deep'), { recursive: true });
  await writeFile(join(library, 'sub', 'take.wav'), 'again');
  await writeFile(join(library, 'sub', 'deep', 'solo.flac'), 'solo');
  await symlink(library, join(library, 'sub', 'deep', 'loop'));
  const found = await app.invoke('find_library_audio',
    { folder: join(home, 'media-link'), fileNames: ['take.wav', 'solo.flac', 'none.mp3', 'sub/solo.flac', '..'] });
  assert.deepEqual(found, { ok: { 'solo.flac': join(library, 'sub', 'deep', 'solo.flac'), 'take.wav': null } });
  assert.deepEqual(await app.invoke('find_library_audio', { folder: library, fileNames: [] }), { ok: {} });
  assert.deepEqual(await app.invoke('find_library_audio', { folder: library, fileNames: 3 }), {
    error: 'invalid args `fileNames` for command `find_library_audio`: invalid type: integer `3`, expected a sequence',
  });
});

test('upload_file streams the file with progress on its channel', async () => {
  const file = join(home, 'upload.bin');
  const bytes = Buffer.alloc(3_000_000, 7);
  await writeFile(file, bytes);
  context = await chromium.launchPersistentContext(join(home, 'profile'), {
    executablePath: browserPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync'],
  });
  const page = await context.newPage();
  await page.goto(app.url);
  await page.waitForFunction(() => window.__GIGWARDEN_IPC__ !== undefined);
  const call = (args) => page.evaluate((a) => new Promise((resolve) => {
    const ipc = window.__GIGWARDEN_IPC__;
    const progress = [];
    const stop = ipc.subscribe((message) => {
      if (message.channel === 41) progress.push(message.message);
      if (message.id === 9100) {
        stop();
        resolve({ answer: message, progress });
      }
    });
    ipc.post(JSON.stringify({ id: 9100, cmd: 'upload_file', args: { ...a, onProgress: { __channel: 41 } } }));
  }), args);

  const { answer, progress } = await call({
    path: file,
    url: https('/upload/song.bin?expect=' + encodeURIComponent('x-meta:Песня')),
    headers: { 'X-Meta': 'Песня', 'Content-Length': '3000000' },
  });
  assert.deepEqual(answer, { id: 9100, ok: null });
  assert.deepEqual(progress.map((p) => Object.keys(p).join()), progress.map(() => 'sentBytes,totalBytes'));
  assert.deepEqual(progress.map((p) => p.sentBytes), [0, 1048576, 2097152, 3000000]);
  assert.ok(progress.every((p) => p.totalBytes === 3000000));
  assert.deepEqual(await readFile(join(home, 'root', 'uploads', 'song.bin')), bytes);

  const refused = await call({ path: file, url: https('/upload/x.bin'), headers: { Host: 'evil.example' } });
  assert.deepEqual(refused.answer, { id: 9100, error: 'хранилище запросило неверный заголовок: Host' });
  assert.deepEqual(refused.progress, [{ sentBytes: 0, totalBytes: 3000000 }]);
  const denied = await call({ path: file, url: https('/upload-status/403/x.bin'), headers: {} });
  assert.deepEqual(denied.answer, { id: 9100, error: 'хранилище отказало: 403 Forbidden' });
  await page.close();
});
