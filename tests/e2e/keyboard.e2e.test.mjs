// The front end with the keyboard alone: every dialog takes the focus, keeps Tab inside, closes on
// Escape and gives the focus back; every menu answers the arrows, Home, End and Escape; songs and
// set lists are reordered, modes picked and songs locked without a pointer (and dragged with one).
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { PROJECT_KEY, openBrowser, project } from './browser.mjs';

let b;
let page;

before(async () => {
  b = await openBrowser();
  page = b.page;
});

after(async () => {
  if (b) assert.equal(await b.close(), 0, 'the bridge stops cleanly');
});

beforeEach(async () => {
  await page.setViewportSize({ width: 1280, height: 800 });
  await b.start({
    [PROJECT_KEY]: JSON.stringify(
      project([['Клубный сет', ['Первая', 'Вторая', 'Третья']], ['Фестиваль', ['Четвёртая']]], { tracks: ['Вне сета'] }),
    ),
  });
  await page.getByRole('textbox', { name: 'Название трека' }).waitFor();
  await page.evaluate(() => document.activeElement?.blur());
});

const isFocused = (locator) => locator.evaluate((el) => el === document.activeElement);
const focusInside = (locator) => locator.evaluate((el) => el.contains(document.activeElement));
const focusedText = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');
const storedProject = () => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), PROJECT_KEY);

// Polled from here: the page's security policy refuses code made from text.
async function waitStored(check, timeoutMs = 5000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const stored = await storedProject();
    if (stored && check(stored)) return;
    if (Date.now() > until) assert.fail(`the stored project never satisfied ${check}`);
    await page.waitForTimeout(100);
  }
}

async function tabTo(locator, max = 80) {
  for (let i = 0; i < max; i += 1) {
    if (await isFocused(locator)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached ${locator}`);
}

// Tab and Shift+Tab many times round the dialog: the focus never leaves it.
async function tabStaysIn(dialog, presses = 24) {
  for (let i = 0; i < presses; i += 1) {
    await page.keyboard.press(i % 4 === 3 ? 'Shift+Tab' : 'Tab');
    assert.ok(await focusInside(dialog), `focus left the dialog after ${i + 1} presses`);
  }
}

async function closesOnEscapeBackTo(dialog, opener) {
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.ok(await isFocused(opener), 'the focus is back on the key that opened it');
}

test('About: focus in, Tab inside, the close key in view while the body scrolls, Escape back to the key', async () => {
  await page.setViewportSize({ width: 1024, height: 600 });
  const key = page.getByRole('button', { name: 'О приложении' });
  await tabTo(key);
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'О приложении' });
  await dialog.waitFor();
  assert.ok(await focusInside(dialog));
  await tabStaysIn(dialog);

  // From the close key back to the last key of the body, which scrolls the body down.
  const close = dialog.getByRole('button', { name: 'Закрыть' });
  await tabTo(close);
  await page.keyboard.press('Shift+Tab');
  const scrolled = await dialog.locator('.dialog-body').evaluate((el) => el.scrollTop);
  assert.ok(scrolled > 0, 'the body scrolled to the focused key');
  const box = await close.boundingBox();
  const hit = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('button')?.getAttribute('aria-label'), {
    x: box.x + box.width / 2,
    y: box.y + box.height / 2,
  });
  assert.equal(hit, 'Закрыть', 'the close key is still visible and on top');
  await closesOnEscapeBackTo(dialog, key);
});

test('the backup panel: Tab inside, its help hint closes alone on Escape, then the dialog', async () => {
  const key = page.getByRole('button', { name: 'Резервный файл' });
  await tabTo(key);
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'Резервный файл' });
  await dialog.waitFor();
  assert.ok(await focusInside(dialog));
  await tabStaysIn(dialog);
  const hint = dialog.locator('summary.help-hint-summary');
  await tabTo(hint);
  await page.keyboard.press('Enter');
  const tip = page.getByRole('tooltip');
  await tip.waitFor();
  await page.keyboard.press('Escape');
  await tip.waitFor({ state: 'detached' });
  assert.ok(await dialog.isVisible(), 'Escape closed only the hint');
  assert.ok(await isFocused(hint));
  await closesOnEscapeBackTo(dialog, key);
});

// The group panel is a dialog over the editor and over the stage: the editor behind it never takes the
// focus, and Escape closes the panel alone (the stage stays open).
test('the group panel: focus in, Tab inside, its hint and its own Escape, on the editor and on stage', async () => {
  for (const where of ['editor', 'stage']) {
    if (where === 'stage') {
      await tabTo(page.getByRole('button', { name: 'Выступление' }));
      await page.keyboard.press('Enter');
      await page.locator('.pf-group .group-trigger').waitFor();
    }
    const key = page.locator(where === 'stage' ? '.pf-group .group-trigger' : '.app-topbar .group-trigger');
    await tabTo(key);
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Групповое управление' });
    await dialog.waitFor();
    assert.ok(await focusInside(dialog), `${where}: the focus came into the panel`);
    await tabStaysIn(dialog, 40);
    const hint = dialog.locator('summary.help-hint-summary');
    await tabTo(hint);
    await page.keyboard.press('Enter');
    await page.getByRole('tooltip').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('tooltip').waitFor({ state: 'detached' });
    assert.ok(await dialog.isVisible(), `${where}: Escape closed only the hint`);
    await closesOnEscapeBackTo(dialog, key);
  }
  assert.equal(await page.locator('.pf-group').count(), 1, 'Escape in the panel left the stage open');
  await page.keyboard.press('Escape');
});

test('a song menu: arrows, Home and End move, Escape and Tab close it, the key keeps the focus', async () => {
  const more = page.getByRole('button', { name: 'Убрать из сета' }).first();
  await tabTo(more);
  await page.keyboard.press('Enter');
  const menu = page.getByRole('menu');
  await menu.waitFor();
  const items = ['Убрать из этого сета', 'Удалить трек совсем'];
  assert.equal(await focusedText(), items[0]);
  for (const [keyName, expected] of [['ArrowDown', 1], ['ArrowDown', 0], ['ArrowUp', 1], ['Home', 0], ['End', 1]]) {
    await page.keyboard.press(keyName);
    assert.equal(await focusedText(), items[expected], `after ${keyName}`);
  }
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });
  assert.ok(await isFocused(more));

  await page.keyboard.press('ArrowUp');
  await menu.waitFor();
  assert.equal(await focusedText(), items[1], 'ArrowUp on the key opens at the last action');
  await page.keyboard.press('Tab');
  await menu.waitFor({ state: 'detached' });
});

test('choosing an existing song: the menu leads to the picker, which keeps the focus until Escape', async () => {
  const add = page.getByRole('button', { name: '+ Добавить трек' });
  await tabTo(add);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focusedText(), 'Выбрать существующий…');
  await page.keyboard.press('Enter');
  const picker = page.getByRole('dialog', { name: 'Выберите трек' });
  await picker.waitFor();
  assert.ok(await isFocused(picker.getByRole('searchbox')), 'the search field takes the focus');
  await page.keyboard.type('вне');
  await tabStaysIn(picker, 8);
  await closesOnEscapeBackTo(picker, add);

  await page.keyboard.press('Enter');
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await picker.waitFor();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.match(await focusedText(), /^Вне сета/);
  await page.keyboard.press('Enter');
  await picker.waitFor({ state: 'detached' });
  await waitStored((p) => p.setlists[0].trackIds.length === 4);
});

test('deleting a song everywhere: Отмена first, Tab wraps over the two keys, Escape back to the menu key', async () => {
  const more = page.getByRole('button', { name: 'Убрать из сета' }).nth(1);
  const ask = async () => {
    await tabTo(more);
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('alertdialog', { name: 'Удалить трек целиком (из всех сетов)?' });
    await dialog.waitFor();
    return dialog;
  };
  const dialog = await ask();
  assert.equal(await focusedText(), 'Отмена');
  for (const [keyName, expected] of [['Tab', 'Удалить'], ['Tab', 'Отмена'], ['Shift+Tab', 'Удалить'], ['Shift+Tab', 'Отмена']]) {
    await page.keyboard.press(keyName);
    assert.equal(await focusedText(), expected, `after ${keyName}`);
  }
  await closesOnEscapeBackTo(dialog, more);

  await ask();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await waitStored((p) => !Object.values(p.tracks).some((t) => t.title === 'Вторая'));
  // The row that had the focus is gone: the focus stays in the song list, not on the page body.
  await page.waitForFunction(() => document.activeElement?.closest('.app-songs') !== null);
});

test('deleting a set list asks in its own dialog, Escape back to the key', async () => {
  const del = page.getByRole('button', { name: 'Удалить сет' });
  await tabTo(del);
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('alertdialog', { name: 'Удалить сет-лист?' });
  await dialog.waitFor();
  assert.equal(await focusedText(), 'Отмена');
  await tabStaysIn(dialog, 6);
  await closesOnEscapeBackTo(dialog, del);
});

test('in a 1024 px window the active set list is still renamed and deleted from the keyboard', async () => {
  await page.setViewportSize({ width: 1024, height: 600 });
  const rename = page.getByRole('button', { name: 'Переименовать' });
  await tabTo(rename);
  assert.ok(await rename.isVisible());
  await page.keyboard.press('Enter');
  const field = page.getByRole('textbox', { name: 'Переименовать' });
  assert.ok(await isFocused(field));
  await page.keyboard.type('Узкое окно');
  await page.keyboard.press('Enter');
  await waitStored((p) => p.setlists[0].name === 'Узкое окно');

  const del = page.getByRole('button', { name: 'Удалить сет' });
  await tabTo(del);
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('alertdialog', { name: 'Удалить сет-лист?' });
  await dialog.getByText('Узкое окно').waitFor();
  await closesOnEscapeBackTo(dialog, del);
});

test('modes: added, picked and deleted from the keyboard', async () => {
  const add = page.getByRole('button', { name: 'Добавить режим' });
  await tabTo(add);
  await page.keyboard.press('Enter');
  const field = page.getByRole('textbox', { name: 'Название режима' });
  assert.ok(await isFocused(field));
  assert.equal(await field.inputValue(), 'Репетиция');
  await page.keyboard.type('Акустика');
  await page.keyboard.press('Enter');
  const select = page.getByRole('combobox', { name: 'Режим сет-листа' });
  await waitStored((p) => p.setlists[0].modes.some((m) => m.name === 'Акустика'));
  assert.equal(await select.locator('option:checked').textContent(), 'Акустика');
  assert.ok(await isFocused(add), 'the add key has the focus back');

  await tabTo(select);
  await page.keyboard.press('ArrowUp');
  assert.equal(await select.locator('option:checked').textContent(), 'Базовые настройки');
  await page.waitForFunction(() => /"s1":"m1"/.test(localStorage.getItem('tennowick-setlist-modes-v1') ?? ''));

  await tabTo(page.getByRole('button', { name: 'Удалить режим' }));
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('alertdialog', { name: 'Удалить режим' });
  await dialog.getByText('Базовые настройки').waitFor();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await waitStored((p) => p.setlists[0].modes.length === 1 && p.setlists[0].defaultModeId === p.setlists[0].modes[0].id);
  assert.equal(await select.locator('option:checked').textContent(), 'Акустика');
});

// Each key waits for what the list announces, since the sensor starts listening only a moment
// after a row is picked up.
const liveText = () => page.evaluate(() => [...document.querySelectorAll('[id^="DndLiveRegion"]')].map((e) => e.textContent).join(' | '));
async function announced(text) {
  try {
    await page.waitForFunction((t) => [...document.querySelectorAll('[id^="DndLiveRegion"]')].some((e) => e.textContent.includes(t)), text, { timeout: 5000 });
  } catch {
    assert.fail(`never announced "${text}"; the list said: ${await liveText()}`);
  }
}

async function dragKeys(pick, moves, drop) {
  await page.keyboard.press(pick);
  // "picked up" is at once followed by "over its own place".
  await announced(': позиция ');
  for (const [key, position] of moves) {
    // A key that arrives before the list has measured its rows moves nothing and announces nothing; only
    // then is it pressed again, so a slow announcement is never taken for a lost key.
    const before = await liveText();
    for (let attempt = 0; ; attempt++) {
      await page.keyboard.press(key);
      const moved = await page
        .waitForFunction((t) => [...document.querySelectorAll('[id^="DndLiveRegion"]')].some((e) => e.textContent.includes(t)), `позиция ${position}`, { timeout: 1500 })
        .then(() => true, () => false);
      if (moved) break;
      if (attempt === 3 || (await liveText()) !== before) {
        await announced(`позиция ${position}`);
        break;
      }
    }
  }
  await page.keyboard.press(drop);
  await announced(drop === 'Escape' ? 'отменено' : 'поставлен');
}

test('songs and set lists reorder from their grips with the keyboard', async () => {
  const grip = page.getByRole('button', { name: 'Изменить порядок трека: Первая' });
  await tabTo(grip);
  await dragKeys('Space', [['ArrowDown', 2]], 'Space');
  await waitStored((p) => p.setlists[0].trackIds.join() === 't2,t1,t3');
  assert.ok(await isFocused(grip), 'the grip keeps the focus after the move');

  const setGrip = page.getByRole('button', { name: 'Изменить порядок сет-листа: Фестиваль' });
  await tabTo(setGrip);
  await dragKeys('Enter', [['ArrowUp', 1]], 'Enter');
  await waitStored((p) => p.setlists.map((s) => s.name).join() === 'Фестиваль,Клубный сет');

  // Escape puts a picked-up row back where it was.
  await tabTo(grip);
  await dragKeys('Space', [['ArrowDown', 3]], 'Escape');
  await page.waitForTimeout(700);
  assert.equal((await storedProject()).setlists[1].trackIds.join(), 't2,t1,t3');
});

test('a new set list is named from the keyboard and the focus stays on its row', async () => {
  await tabTo(page.getByRole('button', { name: 'Новый сет', exact: true }));
  await page.keyboard.press('Enter');
  const field = page.getByRole('textbox', { name: 'Переименовать' });
  assert.ok(await isFocused(field));
  await page.keyboard.type('Акустика в баре');
  await page.keyboard.press('Enter');
  await field.waitFor({ state: 'detached' });
  assert.match(await focusedText(), /^Акустика в баре/);
  await waitStored((p) => p.setlists.at(-1).name === 'Акустика в баре');
});

test('a set list dragged by its grip with the pointer moves', async () => {
  const grip = page.getByRole('button', { name: 'Изменить порядок сет-листа: Клубный сет' });
  const target = page.getByRole('button', { name: 'Изменить порядок сет-листа: Фестиваль' });
  const from = await grip.boundingBox();
  const to = await target.boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2 + 10, { steps: 4 });
  await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2 + 20, { steps: 12 });
  await page.mouse.up();
  await waitStored((p) => p.setlists.map((s) => s.name).join() === 'Фестиваль,Клубный сет');
});

test('the lock switch locks the song from the keyboard', async () => {
  const lock = page.getByRole('switch', { name: 'Заблокировать редактирование трека' });
  await tabTo(lock);
  assert.equal(await lock.getAttribute('aria-checked'), 'false');
  await page.keyboard.press('Space');
  // One name whatever its state; the state is the switch's own.
  assert.equal(await lock.getAttribute('aria-checked'), 'true');
  assert.ok(await isFocused(lock));
  assert.equal(await page.getByRole('textbox', { name: 'Название трека' }).getAttribute('readonly'), '');
  await page.waitForFunction(() => localStorage.getItem('gigwarden:locked-tracks') === '["t1"]');
  await page.getByRole('button', { name: 'Убрать из сета' }).first().click();
  assert.ok(await page.getByRole('menuitem', { name: 'Удалить трек совсем' }).isDisabled());
  assert.deepEqual(b.pageErrors, []);
});
