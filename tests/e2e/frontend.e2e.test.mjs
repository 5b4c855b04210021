// The real front end served by `gigwarden --serve`, driven in Debian's chromium: language, editing
// and reload, confirmations, the error screen and the save notice. One browser and one tab for the
// whole file; every flow starts from cleared storage.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startServer } from './serve.mjs';

const browserPath = process.env.GW_CHROMIUM ?? '/usr/bin/chromium';
const PROJECT_KEY = 'tennowick-data-v1';
const BACKUP_KEY = 'tennowick-data-v1-backup';
const ABOUT_CHUNK = /\/assets\/About-[^/]*\.js$/;

let server;
let profile;
let context;
let page;
let pageErrors = [];

before(async () => {
  server = await startServer();
  profile = await mkdtemp(join(tmpdir(), 'gw-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    viewport: { width: 1440, height: 900 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  context.setDefaultTimeout(15_000);
  page = context.pages()[0] ?? (await context.newPage());
  page.on('pageerror', (error) => pageErrors.push(error.message));
  // The token in the address sets the cookie that later requests of this origin carry.
  await page.goto(server.url);
});

after(async () => {
  await context?.close();
  if (server) assert.equal(await server.stop(), 0, 'the bridge stops cleanly');
  if (profile) await rm(profile, { recursive: true, force: true });
});

beforeEach(async () => {
  await page.unrouteAll();
  // Cleared from a document of the same origin without the front end, whose unload would save again.
  await page.goto(server.origin + '/favicon.svg');
  await page.evaluate(() => localStorage.clear());
  await page.goto(server.url);
  await page.getByRole('heading', { name: 'Добавьте репертуар' }).waitFor();
  pageErrors = [];
});

const titleField = () => page.getByRole('textbox', { name: 'Название трека' });
const songColumn = () => page.getByRole('region', { name: 'Новый сет' });
const stored = (key) => page.evaluate((k) => localStorage.getItem(k), key);
const storedContains = (key, text) =>
  page.waitForFunction(([k, t]) => (localStorage.getItem(k) ?? '').includes(t), [key, text]);

async function createSetAndSong(title) {
  await page.getByRole('button', { name: '+ Новый сет' }).click();
  const rename = page.getByRole('textbox', { name: 'Переименовать' });
  await rename.waitFor();
  assert.ok(await rename.evaluate((el) => el === document.activeElement), 'the new set is being renamed');
  await rename.press('Enter');
  await page.getByRole('button', { name: '+ Добавить трек' }).click();
  await page.getByRole('menuitem', { name: 'Новый трек' }).click();
  assert.equal(await titleField().inputValue(), 'Без названия');
  await titleField().fill(title);
  await storedContains(PROJECT_KEY, title);
}

// Makes the About view's module fail to load, then opens it: the lazy view's failure ends the tree.
async function breakAboutView() {
  await page.route(ABOUT_CHUNK, (route) => route.abort());
  await page.getByRole('button', { name: 'О приложении' }).click();
  await page.getByRole('heading', { name: 'Что-то сломалось' }).waitFor();
}

test('starts in Russian and speaks English once English is chosen', async () => {
  assert.equal(await page.evaluate(() => window.__GIGWARDEN_IPC__?.transport), 'bridge');
  await page.getByRole('button', { name: '+ Новый сет' }).waitFor();
  await page.getByRole('button', { name: 'О приложении' }).waitFor();

  // No view offers the language choice yet; store it as the choice does and start again.
  await page.evaluate(() => localStorage.setItem('lang', 'en'));
  await page.reload();
  await page.getByRole('heading', { name: 'Add your repertoire' }).waitFor();
  await page.getByRole('button', { name: '+ New set' }).waitFor();
  await page.getByRole('button', { name: 'About' }).click();
  await page.getByRole('dialog', { name: 'About' }).waitFor();
  assert.equal(await page.getByText('Добавьте репертуар').count(), 0);
  assert.deepEqual(pageErrors, []);
});

test('a song created and edited is still there after a reload', async () => {
  await createSetAndSong('Звезда по имени Солнце');
  await titleField().fill('Звезда по имени Солнце (live)');
  await storedContains(PROJECT_KEY, '(live)');

  await page.reload();
  await titleField().waitFor();
  assert.equal(await titleField().inputValue(), 'Звезда по имени Солнце (live)');
  await songColumn().getByText('1 трек').waitFor();
  assert.deepEqual(pageErrors, []);
});

test('deleting a song everywhere asks first, with Отмена focused and the page inert', async () => {
  await createSetAndSong('Кукушка');
  const askToDelete = async () => {
    await page.getByRole('button', { name: 'Убрать из сета' }).click();
    await page.getByRole('menuitem', { name: 'Удалить трек совсем' }).click();
    return page.getByRole('alertdialog', { name: 'Удалить трек целиком (из всех сетов)?' });
  };

  let dialog = await askToDelete();
  await dialog.getByText('Кукушка').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Отмена');
  assert.equal(await page.evaluate(() => document.getElementById('root').inert), true);
  await page.keyboard.press('Enter');  // on the focused Отмена
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.getElementById('root').inert), false);
  assert.equal(await titleField().inputValue(), 'Кукушка');

  dialog = await askToDelete();
  await dialog.getByRole('button', { name: 'Удалить' }).click();
  await page.getByRole('heading', { name: 'Нет трека' }).waitFor();
  await songColumn().getByText('0 треков').waitFor();
  await page.waitForFunction((k) => !localStorage.getItem(k).includes('Кукушка'), PROJECT_KEY);
  assert.deepEqual(pageErrors, []);
});

test('a failing view shows the error screen, offering the restore only with a backup', async () => {
  // Nothing was ever changed, so there is no previous version to offer.
  assert.equal(await stored(BACKUP_KEY), null);
  await breakAboutView();
  await page.getByText('Failed to fetch dynamically imported module', { exact: false }).waitFor();
  await page.getByRole('button', { name: 'Перезагрузить' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Восстановить предыдущую версию' }).count(), 0);

  await page.unroute(ABOUT_CHUNK);
  await page.getByRole('button', { name: 'Перезагрузить' }).click();
  await page.getByRole('heading', { name: 'Добавьте репертуар' }).waitFor();
  await createSetAndSong('Первая версия');
  await titleField().fill('Вторая версия');
  await storedContains(PROJECT_KEY, 'Вторая версия');
  assert.match(await stored(BACKUP_KEY), /Первая версия/);

  await breakAboutView();
  await page.getByRole('button', { name: 'Восстановить предыдущую версию' }).click();
  await page.unroute(ABOUT_CHUNK);
  // The restore reloads the page, which then shows the version from before the last change.
  await titleField().waitFor();
  assert.equal(await titleField().inputValue(), 'Первая версия');
});

test('a save that fails shows the notice until a retry succeeds', async () => {
  await createSetAndSong('Перемен');
  await page.evaluate(() => {
    window.__realSetItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new DOMException('full', 'QuotaExceededError');
    };
  });
  await titleField().fill('Перемен!');
  const notice = page.getByRole('alert').filter({ hasText: 'Не удалось сохранить изменения' });
  await notice.waitFor();
  const retry = notice.getByRole('button', { name: 'Повторить сохранение' });
  await retry.click();  // still full: the notice stays
  await notice.waitFor();
  assert.doesNotMatch(await stored(PROJECT_KEY), /Перемен!/);

  await page.evaluate(() => {
    Storage.prototype.setItem = window.__realSetItem;
  });
  await retry.click();
  await notice.waitFor({ state: 'detached' });
  assert.match(await stored(PROJECT_KEY), /Перемен!/);
  assert.match(await stored(BACKUP_KEY), /"title":"Перемен"/);
  assert.deepEqual(pageErrors, []);
});
