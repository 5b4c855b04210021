// The settings dialog with the program behind it: opened by its key, every section shown in turn, an
// output added on the JACK server's device and stored, a shortcut bound and stored, the language
// switched, and closed with its own key.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PROJECT_KEY, openBrowser, project, screenshot } from './browser.mjs';
import { until } from './support.mjs';

const AUDIO_KEY = 'tennowick-audio-settings-v1';
const SHORTCUTS_KEY = 'gigwarden.keyboardShortcuts';

let b;
let page;

before(async () => {
  b = await openBrowser();
  page = b.page;
});

after(async () => {
  if (b) assert.equal(await b.close(), 0, 'the bridge stops cleanly');
});

const storedJson = async (key) => JSON.parse((await b.stored(key)) ?? 'null');

test('settings: sections, an output on the JACK device, a shortcut, the language, closed with Done', async (t) => {
  await b.start({ [PROJECT_KEY]: JSON.stringify(project([['Сет', ['Песня']]])) });
  await page.getByRole('textbox', { name: 'Название трека' }).waitFor();
  await page.evaluate(() => document.activeElement?.blur());

  await page.keyboard.press('Control+Comma');
  const dialog = page.getByRole('dialog', { name: 'Настройки' });
  await dialog.waitFor();
  const nav = dialog.getByRole('navigation', { name: 'Разделы настроек' });
  await nav.getByText('Нет MIDI-подключений').waitFor();

  // Each section in turn is the one shown.
  const sections = ['Устройства', 'Педали и кнопки', 'Горячие клавиши', 'Звук', 'Приложение', 'Данные'];
  for (const name of sections) {
    await nav.getByRole('button', { name }).click();
    assert.equal(await nav.getByRole('button', { name }).getAttribute('aria-current'), 'page');
    assert.deepEqual(await dialog.locator('.settings-panel:not([hidden])').evaluateAll((els) => els.map((el) => el.getAttribute('aria-label'))), [name]);
  }
  await dialog.getByRole('heading', { name: 'Перенос и синхронизация' }).waitFor();
  await dialog.getByText('Медиатека Gigwarden').waitFor();

  // A second output on the server's device, on its second pair of channels.
  await nav.getByRole('button', { name: 'Звук' }).click();
  await dialog.getByRole('radio', { name: 'Через Gigwarden' }).waitFor();
  await dialog.getByRole('button', { name: 'Добавить выход' }).click();
  const card = dialog.getByRole('region', { name: 'Выход 2' });
  const device = card.getByRole('combobox', { name: 'Устройство' });
  await until('the JACK device listed', async () => (await device.locator('option[value="JACK::system"]').count()) === 1);
  await device.selectOption('JACK::system');
  await card.getByRole('combobox', { name: 'Пара каналов' }).selectOption({ label: '3–4' });
  await until('the audio settings stored', async () => {
    await screenshot(t, page, 'settings-sound');
  const audio = await storedJson(AUDIO_KEY);
    return audio?.outputs?.length === 2 && audio.outputs[1].device === 'JACK::system' && audio.outputs[1].channels[0] === 2;
  });
  await screenshot(t, page, 'settings-sound');
  const audio = await storedJson(AUDIO_KEY);
  assert.deepEqual({ ...audio.outputs[1], id: 'new' }, { id: 'new', name: 'Выход 2', device: 'JACK::system', mode: 'stereo', channels: [2, 3] });
  assert.match(audio.outputs[1].id, /^output-\d+-1$/);

  // A shortcut for the metronome, taken from the keyboard and stored.
  await nav.getByRole('button', { name: 'Горячие клавиши' }).click();
  const metro = dialog.getByRole('button', { name: /^Метроном:/ });
  await metro.click();
  await dialog.getByText('Нажмите клавиши…').waitFor();
  await page.keyboard.press('Shift+KeyK');
  await until('the metronome bound', async () => (await metro.textContent()) === 'Shift+K', 8000, async () => [await metro.textContent(), await dialog.locator('.shortcut-status').allTextContents()]);
  assert.equal((await storedJson(SHORTCUTS_KEY)).metronome, 'Shift+KeyK');

  // English and back; the dialog follows at once.
  await nav.getByRole('button', { name: 'Приложение' }).click();
  await dialog.getByRole('button', { name: 'EN' }).click();
  await page.getByRole('dialog', { name: 'Settings' }).getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Sound' }).waitFor();
  await page.getByRole('button', { name: 'RU' }).click();
  await nav.waitFor();

  await dialog.getByRole('button', { name: 'Готово' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(b.pageErrors, []);
});
