// Stored data the front end cannot read, and the backup file panel on a served page: nothing the
// musician kept is lost, nothing crashes, and backups go out as downloads and come in by file input.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { BACKUP_KEY, PROJECT_KEY, openBrowser, project, screenshot } from './browser.mjs';

const KEPT_KEY = 'gigwarden:unreadable-project';
const UNREADABLE = '{"tracks": {"t1": {"title": "Последняя версия"';
const ABOUT_CHUNK = /\/assets\/About-[^/]*\.js$/;

let b;
let page;

before(async () => {
  b = await openBrowser();
  page = b.page;
});

after(async () => {
  if (b) assert.equal(await b.close(), 0, 'the bridge stops cleanly');
});

const titleField = () => page.getByRole('textbox', { name: 'Название трека' });
const notice = (text) => page.getByRole('alert').filter({ hasText: text });
const storedContains = (key, text) =>
  page.waitForFunction(([k, t]) => (localStorage.getItem(k) ?? '').includes(t), [key, text]);

async function retitle(title) {
  await titleField().fill(title);
  await storedContains(PROJECT_KEY, title);
}

async function createSetAndSong(title) {
  await page.getByRole('button', { name: '+ Новый сет' }).first().click();
  await page.getByRole('textbox', { name: 'Переименовать' }).press('Enter');
  await page.getByRole('button', { name: '+ Добавить трек' }).click();
  await page.getByRole('menuitem', { name: 'Новый трек' }).click();
  await retitle(title);
}

test('an unreadable project with a good backup opens the backup, says so, and keeps both', async (t) => {
  const good = JSON.stringify(project([['Сет', ['Из резервной копии']]]));
  await b.start({ [PROJECT_KEY]: UNREADABLE, [BACKUP_KEY]: good });
  await notice('открыта предыдущая автоматически сохранённая версия').waitFor();
  assert.equal(await titleField().inputValue(), 'Из резервной копии');
  await screenshot(t, page, 'recovery-notice-backup-opened');

  await retitle('Правка 1');
  // The unreadable text never takes the backup key's place.
  assert.equal(await b.stored(BACKUP_KEY), good);
  await retitle('Правка 2');
  await retitle('Правка 3');
  assert.equal(await b.stored(KEPT_KEY), UNREADABLE);
  assert.match(await b.stored(BACKUP_KEY), /Правка 2/);
  await page.getByRole('button', { name: 'Закрыть' }).click();
  await notice('не удалось прочитать').waitFor({ state: 'detached' });
  assert.deepEqual(b.pageErrors, []);
});

test('an unreadable project and an unreadable backup: the notice, a file of the old text, nothing lost after three saves', async (t) => {
  await b.start({ [PROJECT_KEY]: UNREADABLE, [BACKUP_KEY]: 'also unreadable' });
  const strip = notice('а предыдущей версии нет');
  await strip.waitFor();
  await page.getByRole('heading', { name: 'Добавьте репертуар' }).waitFor();
  await screenshot(t, page, 'recovery-notice-nothing-readable');

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    strip.getByRole('button', { name: 'Сохранить в файл' }).click(),
  ]);
  assert.match(download.suggestedFilename(), /^gigwarden-unreadable-project-\d{4}-\d{2}-\d{2}\.json$/);
  assert.equal(await readFile(await download.path(), 'utf8'), UNREADABLE);
  await strip.getByText('Файл сохранён.').waitFor();

  await createSetAndSong('Первая');
  await retitle('Вторая');
  await retitle('Третья');
  const texts = await b.storedTexts();
  assert.ok(texts.includes(UNREADABLE), 'the unreadable project is still stored');
  assert.ok(texts.includes('also unreadable'), 'the unreadable backup is still stored');

  await strip.getByRole('button', { name: 'Начать заново, сохранив старые данные' }).click();
  await strip.waitFor({ state: 'detached' });
  assert.equal(await titleField().inputValue(), 'Третья');
  assert.deepEqual(b.pageErrors, []);
});

test('the notice speaks English when English was chosen', async () => {
  await b.start({ lang: 'en', [PROJECT_KEY]: UNREADABLE });
  await notice('The saved project could not be read, and there is no previous version.').waitFor();
  await page.getByRole('button', { name: 'Start over, keeping the old data' }).waitFor();
});

// Each of these once crashed the page at every start, or when the song picker opened.
for (const [name, stored] of [
  ['a set list without its song list', { ...project([['Сет', ['Песня']]]), setlists: [{ id: 's1', name: 'Сет' }] }],
  ['a song whose title is a number', (() => {
    const p = project([['Сет', ['Песня']]], { tracks: ['Вне сета'] });
    p.tracks.t2.title = 1984;
    return p;
  })()],
]) {
  test(`${name}: no crash, the notice instead, and the text kept`, async () => {
    const text = JSON.stringify(stored);
    await b.start({ [PROJECT_KEY]: text });
    await notice('не удалось прочитать').waitFor();
    assert.equal(await page.getByRole('heading', { name: 'Что-то сломалось' }).count(), 0);
    // The song picker and the editor work on what opened instead.
    await createSetAndSong('Новая');
    assert.equal(await b.stored(KEPT_KEY), text);
    assert.deepEqual(b.pageErrors, []);
  });
}

test('the error screen offers no restore of a backup that cannot be opened, and a reload gets out of it', async () => {
  await b.start({ [PROJECT_KEY]: JSON.stringify(project([['Сет', ['Песня']]])), [BACKUP_KEY]: '{broken' });
  await titleField().waitFor();
  await page.route(ABOUT_CHUNK, (route) => route.abort());
  await page.getByRole('button', { name: 'О приложении' }).click();
  await page.getByRole('heading', { name: 'Что-то сломалось' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Восстановить предыдущую версию' }).count(), 0);
  await page.unroute(ABOUT_CHUNK);
  await page.getByRole('button', { name: 'Перезагрузить' }).click();
  await titleField().waitFor();
  assert.equal(await titleField().inputValue(), 'Песня');
  assert.equal(await b.stored(BACKUP_KEY), '{broken');
});

test('the backup panel opens from the frame and from the save notice', async (t) => {
  await b.start({ [PROJECT_KEY]: JSON.stringify(project([['Сет', ['Песня', 'Ещё одна']]])) });
  await page.getByRole('button', { name: 'Резервный файл' }).click();
  const panel = page.getByRole('dialog', { name: 'Резервный файл' });
  await panel.getByRole('heading', { name: 'Что включить' }).waitFor();
  await panel.getByText('Сеты и песни').waitFor();
  await screenshot(t, page, 'backup-panel');
  await page.keyboard.press('Escape');
  await panel.waitFor({ state: 'detached' });

  await page.evaluate(() => {
    window.__realSetItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new DOMException('full', 'QuotaExceededError');
    };
  });
  await titleField().fill('Не сохранится');
  const saveNotice = notice('Не удалось сохранить изменения');
  await saveNotice.getByRole('button', { name: 'Создать копию…' }).click();
  await panel.waitFor();
  await page.evaluate(() => {
    Storage.prototype.setItem = window.__realSetItem;
  });
  await page.keyboard.press('Escape');
  await saveNotice.getByRole('button', { name: 'Повторить сохранение' }).click();
  await saveNotice.waitFor({ state: 'detached' });
});

test('on a served page a backup goes out as a download and comes back in through a file input', async () => {
  await b.start({ [PROJECT_KEY]: JSON.stringify(project([['Сет', ['Экспорт']]])) });
  await titleField().waitFor();
  await page.getByRole('button', { name: 'Резервный файл' }).click();
  const panel = page.getByRole('dialog', { name: 'Резервный файл' });
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    panel.getByRole('button', { name: 'Создать копию…' }).click(),
  ]);
  assert.match(download.suggestedFilename(), /^gigwarden-backup-\d{4}-\d{2}-\d{2}\.json$/);
  const file = await download.path();
  const saved = JSON.parse(await readFile(file, 'utf8'));
  assert.equal(saved.format, 'gigwarden-backup');
  assert.deepEqual(saved.sections, ['songs', 'presets', 'mods', 'pad']);
  assert.equal(saved.data.tracks.t1.title, 'Экспорт');
  await panel.getByRole('status').filter({ hasText: 'Резервная копия сохранена' }).waitFor();
  await page.keyboard.press('Escape');

  await retitle('Изменено');
  await page.getByRole('button', { name: 'Резервный файл' }).click();
  const [chooser] = await Promise.all([
    page.waitForEvent('filechooser'),
    panel.getByRole('button', { name: 'Выбрать копию…' }).click(),
  ]);
  await chooser.setFiles({ name: download.suggestedFilename(), mimeType: 'application/json', buffer: await readFile(file) });
  await panel.getByText(download.suggestedFilename()).waitFor();
  await panel.getByRole('heading', { name: 'Что заменить из выбранной копии' }).waitFor();
  await panel.getByRole('button', { name: 'Заменить выбранное' }).click();
  await panel.getByRole('status').filter({ hasText: 'Выбранные разделы восстановлены' }).waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await titleField().inputValue(), 'Экспорт');
  await storedContains(PROJECT_KEY, '"title":"Экспорт"');
  assert.equal(await page.getByText('это доступно только в окне Gigwarden').count(), 0);
  assert.deepEqual(b.pageErrors, []);
});

test('a file that is no backup is refused in the panel, in view, and changes nothing', async () => {
  await b.start({ [PROJECT_KEY]: JSON.stringify(project([['Сет', ['Остаётся']]])) });
  await page.setViewportSize({ width: 1024, height: 600 });
  try {
    await page.getByRole('button', { name: 'Резервный файл' }).click();
    const panel = page.getByRole('dialog', { name: 'Резервный файл' });
    const [chooser] = await Promise.all([
      page.waitForEvent('filechooser'),
      panel.getByRole('button', { name: 'Выбрать копию…' }).click(),
    ]);
    await chooser.setFiles({ name: 'notes.json', mimeType: 'application/json', buffer: Buffer.from('[1, 2, 3]') });
    const refusal = panel.getByRole('alert').filter({ hasText: 'Файл не содержит резервную копию Gigwarden' });
    await refusal.waitFor();
    assert.ok(await refusal.isVisible());
    const box = await refusal.boundingBox();
    assert.ok(box && box.y + box.height <= 600, 'the notice is scrolled into view');
    await page.keyboard.press('Escape');
    assert.equal(await titleField().inputValue(), 'Остаётся');
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
  }
});
