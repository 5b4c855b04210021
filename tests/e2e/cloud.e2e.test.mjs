// The web service from two computers (two programs, two browser profiles) against the stand-in web service
// and the HTTPS storage peer: sign-in by code, an S3 storage, the repertoire pushed and pulled in turns up
// to a conflict, real audio sent with progress and fetched into an empty library, a lost stored copy
// repaired, a shared set list received into an empty folder, sign-out, and a share link that no longer
// works. The pages speak as the desktop window does (cloud.mjs) so that their folder chooser answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readdir, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PROJECT_KEY, openBrowser, project, screenshot } from './browser.mjs';
import { fileSum, startStandIns, windowShim, writeWav } from './cloud.mjs';
import { until } from './support.mjs';

const EMAIL = 'band@example.org';
const SESSION_PREFIX = 'gigwarden-session-v1:';
const SIZES = [
  [1280, 800],
  [1024, 600],
];

let home;
let cloud;
let a;
let b;
const sums = {};

async function computer(name) {
  const library = join(home, name, 'library');
  await mkdir(library, { recursive: true });
  const browser = await openBrowser({
    env: cloud.env,
    contextOptions: { ignoreHTTPSErrors: true },
    beforeLoad: (page) => page.addInitScript(windowShim, { webService: cloud.base }),
  });
  return { ...browser, library, name };
}

before(async () => {
  home = await mkdtemp(join(tmpdir(), 'gw-cloud-'));
  cloud = await startStandIns(home);
  a = await computer('a');
  b = await computer('b');
  sums['one.wav'] = await writeWav(join(a.library, 'one.wav'), 4, 440);
  sums['two.wav'] = await writeWav(join(a.library, 'two.wav'), 3, 660);
  const repertoire = project([['Концерт', ['One', 'Two']]]);
  for (const [id, file] of [['t1', 'one.wav'], ['t2', 'two.wav']])
    repertoire.tracks[id].audioStems = [
      { id: `stem-${id}`, name: file, fileName: file, path: join(a.library, file), enabled: true, volume: 1 },
    ];
  await a.start({ [PROJECT_KEY]: JSON.stringify(repertoire), 'audio-folder': a.library });
  await b.start({ 'audio-folder': b.library });
});

after(async () => {
  for (const c of [a, b]) if (c) assert.equal(await c.close(), 0);
  cloud?.stop();
  if (home) await rm(home, { recursive: true, force: true });
});

async function openData(c) {
  const { page } = c;
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Control+Comma');
  const dialog = page.getByRole('dialog', { name: 'Настройки' });
  await dialog.waitFor();
  await dialog.getByRole('navigation', { name: 'Разделы настроек' }).getByRole('button', { name: 'Данные' }).click();
  return dialog;
}

async function closeSettings(c) {
  await c.page.getByRole('dialog', { name: 'Настройки' }).getByRole('button', { name: 'Готово' }).click();
}

async function signIn(c, email) {
  const dialog = await openData(c);
  await dialog.getByLabel('Почта для входа').fill(`  ${email.toUpperCase()} `);
  await dialog.getByRole('button', { name: 'Прислать код' }).click();
  await dialog.getByText('Код отправлен на почту').waitFor();
  await dialog.getByLabel('Код из письма').fill(await cloud.code(email));
  await dialog.getByRole('button', { name: 'Войти' }).click();
  await dialog.getByRole('button', { name: 'Выйти' }).waitFor();
  return dialog;
}

/** Presses the sync button and answers the dialog that follows; the result dialog's text. */
async function sync(c, { conflict } = {}) {
  const dialog = await openData(c);
  await dialog.getByRole('button', { name: 'Синхронизировать репертуар и аудио' }).click();
  const page = c.page;
  const shown = page.getByRole('dialog', { name: /Синхронизация завершена|Репертуар загружен|Выберите версию репертуара/ });
  await shown.waitFor({ timeout: 30_000 });
  const title = await shown.getByRole('heading').first().textContent();
  if (title === 'Выберите версию репертуара') {
    assert.ok(conflict, `${c.name}: a conflict nobody expected`);
    return shown;
  }
  assert.ok(!conflict, `${c.name}: no conflict where one was expected`);
  const text = await shown.locator('.dialog-body').innerText();
  return { shown, title, text };
}

async function closeResult(c) {
  await c.page.getByRole('dialog', { name: /Синхронизация завершена|Репертуар загружен/ }).getByRole('button', { name: 'Готово' }).click();
}

const storedProject = async (c) => JSON.parse((await c.stored(PROJECT_KEY)) ?? 'null');

async function rename(c, from, to) {
  await c.page.getByRole('region', { name: 'Концерт' }).getByText(from, { exact: true }).click();
  await c.page.getByRole('textbox', { name: 'Название трека' }).fill(to);
  await until(`${c.name}: "${to}" stored`, async () => Object.values((await storedProject(c)).tracks).some((t) => t.title === to));
}

const titles = async (c) => Object.values((await storedProject(c)).tracks).map((t) => t.title).sort();
// The page saves the project a moment after it changes, so what a sync brought is waited for in the store.
const titlesStored = (c, expected) =>
  until(`${c.name}: titles ${JSON.stringify(expected)} stored`, async () => JSON.stringify(await titles(c)) === JSON.stringify(expected), 8000, () => titles(c));

test('signing in by code and connecting S3; the token is stored only protected', async (t) => {
  const dialog = await signIn(a, EMAIL);
  for (const [width, height] of SIZES) {
    await a.page.setViewportSize({ width, height });
    await screenshot(t, a.page, `cloud-account-${width}x${height}`);
  }
  await a.page.setViewportSize({ width: 1280, height: 800 });

  await dialog.getByText('Облако проекта и аудиофайлов').click();
  await dialog.getByRole('button', { name: 'Настроить S3' }).click();
  await dialog.getByLabel('Bucket').fill('band-audio');
  await dialog.getByLabel('Access key').fill('AKIAEXAMPLE1234');
  await dialog.getByLabel('Secret key').fill('very-secret');
  await dialog.getByRole('button', { name: 'Проверить и подключить' }).click();
  await dialog.getByText('Облако подключено.').waitFor();
  await dialog.getByText('band-audio — …1234').waitFor();

  const [token] = await cloud.sessions(EMAIL);
  assert.match(token, /^[0-9a-f]{64}$/);
  const texts = await a.storedTexts();
  assert.ok(texts.every((text) => !text.includes(token)), 'no stored value holds the token');
  const record = JSON.parse(await a.stored(SESSION_PREFIX + cloud.base));
  assert.match(record.token, /^gwsecret1:[sf]:/);
  assert.equal(record.email, EMAIL);
  const key = join(a.server.home, 'config', 'gigwarden', 'secret.key');
  assert.equal((await stat(key)).mode & 0o777, 0o600);
  await closeSettings(a);
});

test('the first push sends real audio with progress, and the repertoire', async () => {
  // The first file's confirmation waits a little so that the progress can be seen on its way.
  await cloud.fault({ route: 'POST /api/audio/:id/complete', delayMs: 4000 });
  const dialog = await openData(a);
  await dialog.getByRole('button', { name: 'Синхронизировать репертуар и аудио' }).click();
  await dialog.getByText('Загружаю one.wav').waitFor();
  assert.equal(await dialog.getByRole('progressbar', { name: 'Ход синхронизации' }).count(), 1);
  const result = a.page.getByRole('dialog', { name: 'Синхронизация завершена' });
  await result.waitFor({ timeout: 30_000 });
  assert.match(await result.innerText(), /Загружено файлов: 2 — Без изменений: 0/);
  await closeResult(a);
  await dialog.getByText('Последняя синхронизация:', { exact: false }).waitFor();

  const entries = await cloud.audio(EMAIL);
  assert.deepEqual(entries.map((e) => [e.fileName, e.complete, e.checksum]).sort(), [
    ['one.wav', true, sums['one.wav']],
    ['two.wav', true, sums['two.wav']],
  ]);
  for (const entry of entries) assert.equal(await fileSum(cloud.object(entry)), entry.checksum);
  await closeSettings(a);
});

test('the other computer: first sync asks, takes the cloud and fills its empty library', async (t) => {
  await signIn(b, EMAIL);
  await closeSettings(b);
  const conflict = await sync(b, { conflict: true });
  await conflict.getByText('В облаке уже есть репертуар', { exact: false }).waitFor();
  for (const [width, height] of SIZES) {
    await b.page.setViewportSize({ width, height });
    await screenshot(t, b.page, `cloud-first-sync-conflict-${width}x${height}`);
  }
  await b.page.setViewportSize({ width: 1280, height: 800 });
  await conflict.getByRole('button', { name: /Загрузить репертуар из облака/ }).click();
  const result = b.page.getByRole('dialog', { name: 'Синхронизация завершена' });
  await result.waitFor({ timeout: 30_000 });
  assert.match(await result.innerText(), /Скачано файлов: 2/);
  for (const [width, height] of SIZES) {
    await b.page.setViewportSize({ width, height });
    await screenshot(t, b.page, `cloud-sync-result-${width}x${height}`);
  }
  await b.page.setViewportSize({ width: 1280, height: 800 });
  await closeResult(b);
  await closeSettings(b);

  assert.deepEqual((await readdir(b.library)).sort(), ['one.wav', 'two.wav']);
  for (const name of ['one.wav', 'two.wav']) assert.equal(await fileSum(join(b.library, name)), sums[name]);
  await titlesStored(b, ['One', 'Two']);
  const stems = Object.values((await storedProject(b)).tracks).flatMap((track) => track.audioStems.map((s) => s.path));
  assert.deepEqual(stems.sort(), [join(b.library, 'one.wav'), join(b.library, 'two.wav')]);
});

test('edits in turns travel both ways; edits on both sides meet in a conflict that loses nothing unasked', async (t) => {
  await rename(b, 'One', 'One (B)');
  let r = await sync(b);
  assert.match(r.text, /отправлены в облако/);
  await closeResult(b);
  await closeSettings(b);

  r = await sync(a);
  assert.match(r.text, /Репертуар загружен из облака/);
  await closeResult(a);
  await closeSettings(a);
  await titlesStored(a, ['One (B)', 'Two']);

  await rename(a, 'Two', 'Two (A)');
  r = await sync(a);
  await closeResult(a);
  await closeSettings(a);

  await rename(b, 'One (B)', 'One (B2)');
  let conflict = await sync(b, { conflict: true });
  await conflict.getByText('и на этом компьютере, и в облаке', { exact: false }).waitFor();
  for (const [width, height] of SIZES) {
    await b.page.setViewportSize({ width, height });
    await screenshot(t, b.page, `cloud-conflict-${width}x${height}`);
  }
  await b.page.setViewportSize({ width: 1280, height: 800 });
  // Cancelling keeps both sides as they are.
  await conflict.getByRole('button', { name: 'Отмена' }).click();
  await closeSettings(b);
  assert.deepEqual(await titles(b), ['One (B2)', 'Two']);
  assert.deepEqual(await titles(a), ['One (B)', 'Two (A)']);

  // This computer's version is chosen: it goes to the cloud, and the other computer takes it on its next sync.
  conflict = await sync(b, { conflict: true });
  await conflict.getByRole('button', { name: /Отправить репертуар в облако/ }).click();
  await b.page.getByRole('dialog', { name: 'Синхронизация завершена' }).waitFor({ timeout: 30_000 });
  await closeResult(b);
  await closeSettings(b);
  r = await sync(a);
  await closeResult(a);
  await closeSettings(a);
  await titlesStored(a, ['One (B2)', 'Two']);
  await titlesStored(b, ['One (B2)', 'Two']);
});

test('a stored copy the storage lost (verify answers 503) is repaired from the local original', async () => {
  const one = (await cloud.audio(EMAIL)).find((e) => e.fileName === 'one.wav');
  await writeFile(cloud.object(one), 'lost');
  const r = await sync(a);
  assert.match(r.text, /Загружено файлов: 1 — Без изменений: 1/);
  await closeResult(a);
  await closeSettings(a);
  assert.equal(await fileSum(cloud.object(one)), sums['one.wav']);
  assert.deepEqual((await cloud.audio(EMAIL)).map((e) => e.id).sort(), [one.id, (await cloud.audio(EMAIL)).find((e) => e.fileName === 'two.wav').id].sort());
});

async function makeShare(setlistName) {
  const [token] = await cloud.sessions(EMAIL);
  const stored = await storedProject(a);
  const tracks = {};
  for (const [id, track] of Object.entries(stored.tracks)) {
    tracks[id] = { ...track, audioStems: track.audioStems.map(({ path: _path, ...stem }) => stem) };
    delete tracks[id].audioPath;
  }
  const shared = { ...stored, tracks, setlists: stored.setlists.map((s) => ({ ...s, name: setlistName })) };
  const audioIds = (await cloud.audio(EMAIL)).map((e) => e.id);
  const reply = await fetch(`${cloud.plainBase}/repertoire-shares`, {
    method: 'POST',
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ project: shared, audioIds }),
  });
  return (await reply.json()).token;
}

test('a shared set list is received into an empty folder', async (t) => {
  const token = await makeShare('Общий сет');
  const folder = join(home, 'b', 'received');
  await mkdir(folder);
  await b.page.goto(`${b.server.url}&share=${token}`);
  const dialog = b.page.getByRole('dialog', { name: 'Получить репертуар' });
  await dialog.getByText('Аудио: 2 файла', { exact: false }).waitFor();
  await dialog.getByText('Общий сет').waitFor();
  for (const [width, height] of SIZES) {
    await b.page.setViewportSize({ width, height });
    await screenshot(t, b.page, `cloud-share-${width}x${height}`);
  }
  await b.page.setViewportSize({ width: 1280, height: 800 });
  await b.page.evaluate((f) => window.__testFolders.push(f), folder);
  await dialog.getByRole('button', { name: 'Скачать сет-листы и аудио' }).click();
  await b.page.getByRole('dialog', { name: 'Репертуар получен' }).waitFor({ timeout: 30_000 });
  assert.equal(await b.stored('gigwarden:received-share'), token);
  assert.ok(await b.stored('gigwarden:before-shared-repertoire'));
  for (const name of ['one.wav', 'two.wav']) assert.equal(await fileSum(join(folder, name)), sums[name]);
  // The state is saved a moment later.
  await until('the chosen folder stored as the library', async () => (await b.stored('audio-folder')) === folder);
  await until('the merged project stored', async () => (await storedProject(b)).setlists.some((s) => s.name === 'Общий сет'));
  await b.page.getByRole('button', { name: 'К песням' }).click();
  assert.equal(new URL(b.page.url()).searchParams.has('share'), false);
});

// The same link on the served page itself (no window around it): there is no folder dialog to receive into,
// so the dialog shows the share and says why, in the interface's language, and offers no download.
test('on a served page a share says why it is not received there', async () => {
  const token = await makeShare('Сет для страницы');
  const page = await b.context.newPage();
  try {
    for (const [lang, why] of [
      ['ru', 'Получить репертуар можно в окне Gigwarden: на странице в браузере нет окна выбора папки для аудио'],
      ['en', 'The repertoire is received in the Gigwarden window: a page in a browser has no folder dialog for the audio'],
    ]) {
      await page.goto(`${b.server.url}&share=${token}`);
      await page.evaluate((l) => localStorage.setItem('lang', l), lang);
      await page.reload();
      const dialog = page.getByRole('dialog', { name: 'Получить репертуар' });
      await dialog.getByText('Сет для страницы').waitFor();
      await dialog.getByText(why).waitFor();
      assert.equal(await dialog.getByRole('button', { name: 'Скачать сет-листы и аудио' }).count(), 0);
    }
  } finally {
    await page.evaluate(() => localStorage.setItem('lang', 'ru')).catch(() => {});
    await page.close();
  }
});

test('a share link that no longer works says so and keeps the sign-in', async () => {
  const token = await makeShare('Вчерашний сет');
  await cloud.call('POST', '/_test/clock', { offsetMs: 25 * 3600 * 1000 });
  await b.page.goto(`${b.server.url}&share=${token}`);
  const dialog = b.page.getByRole('dialog', { name: 'Получить репертуар' });
  assert.equal(await dialog.getByRole('alert').textContent(), 'Срок действия ссылки на репертуар истёк');
  await cloud.call('POST', '/_test/clock', { offsetMs: 0 });

  // A refused share link (401) is the link's failure, not the sign-in's.
  await cloud.fault({ route: 'GET /api/repertoire-shares/:token', status: 401, json: { error: 'Ссылка недействительна' } });
  await b.page.goto(`${b.server.url}&share=${token}`);
  assert.equal(await b.page.getByRole('dialog', { name: 'Получить репертуар' }).getByRole('alert').textContent(), 'Ссылка недействительна');
  await b.page.keyboard.press('Escape');
  assert.ok(await b.stored(SESSION_PREFIX + cloud.base), 'still signed in');
  const data = await openData(b);
  await data.getByText('вход выполнен').waitFor();
  await closeSettings(b);
});

test('signing out forgets the sign-in here and on the service', async () => {
  const before = (await cloud.sessions(EMAIL)).length;
  const dialog = await openData(a);
  await dialog.getByRole('button', { name: 'Выйти' }).click();
  await dialog.getByLabel('Почта для входа').waitFor();
  await dialog.getByText('не подключено').waitFor();
  assert.equal(await a.stored(SESSION_PREFIX + cloud.base), null);
  assert.equal((await cloud.sessions(EMAIL)).length, before - 1);
  await closeSettings(a);
  assert.deepEqual([a.pageErrors, b.pageErrors], [[], []]);
});
