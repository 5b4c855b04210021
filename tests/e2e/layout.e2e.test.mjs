// Long names at the two smallest window sizes: the lists ellipsise them, the rail and the song
// column keep their widths, and the editor keeps the rest of the row; the group panel, a room's panel
// and the cloud storage form fit or scroll inside themselves on a small stage screen. Measured, not
// compared as pictures; the screenshots are for people. The rooms and the cloud are the stand-in web
// service's, over TLS with a throw-away authority the program and the browser are told to trust.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService } from '../../tools/webservice/main.mjs';
import { PROJECT_KEY, openBrowser, project, screenshot } from './browser.mjs';
import { until } from './support.mjs';

const LONG_TITLE = 'Очень длинное название песни, '.repeat(4).slice(0, 120);
const LONG_SET = 'Сет-лист фестиваля на открытой площадке, '.repeat(3).slice(0, 120);

let b;
let home;
let web;

before(async () => {
  home = await mkdtemp(join(tmpdir(), 'gw-layout-'));
  const certs = join(home, 'certs');
  execFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tools', 'storage', 'make-test-certs'), [certs]);
  web = await startService({ tlsDir: certs });
  b = await openBrowser({
    env: { GW_TEST_WEB_SERVICE: `https://127.0.0.1:${web.ports.https}/api`, GW_TEST_TRUST_ROOTS: join(certs, 'ca.pem') },
    contextOptions: { ignoreHTTPSErrors: true },
  });
});

after(async () => {
  if (b) assert.equal(await b.close(), 0, 'the bridge stops cleanly');
  await web?.service.close();
  if (home) await rm(home, { recursive: true, force: true });
});

// Widths of the rail and the song column at each size, as the design sets them.
for (const [width, height, rail, songs] of [
  [1280, 800, 252, 318],
  [1024, 600, 220, 284],
]) {
  test(`a ${LONG_TITLE.length}-character title and set-list name at ${width}×${height}`, async (t) => {
    assert.equal(LONG_TITLE.length, 120);
    assert.equal(LONG_SET.length, 120);
    const { page } = b;
    await page.setViewportSize({ width, height });
    const stored = project([[LONG_SET, [LONG_TITLE, 'Короткая']], ['Второй сет', []]]);
    // The longest short description the editor takes.
    stored.tracks.t1.metadata = { summary: 'Описание песни для списка треков, '.repeat(4).slice(0, 100) };
    await b.start({ [PROJECT_KEY]: JSON.stringify(stored) });
    await page.getByRole('textbox', { name: 'Название трека' }).waitFor();
    // On a busy machine the page may still be laying out when the editor shows: the widths are read once
    // it fits the window or the wait ends (the assertions below then say what did not fit).
    await page.evaluate(() => document.fonts.ready);
    await page
      .waitForFunction(() => document.documentElement.scrollWidth <= window.innerWidth, null, { timeout: 8000 })
      .catch(() => {});

    const m = await page.evaluate(() => {
      const box = (selector) => {
        const r = document.querySelector(selector).getBoundingClientRect();
        return { left: r.left, right: r.right, width: r.width };
      };
      const clipped = (selector) => {
        const el = document.querySelector(selector);
        return { clipped: el.scrollWidth > el.clientWidth, right: el.getBoundingClientRect().right };
      };
      return {
        page: { scroll: document.documentElement.scrollWidth, inner: window.innerWidth },
        rail: box('.app-rail'),
        songs: box('.app-songs'),
        editor: box('.app-editor'),
        title: box('.editor-title'),
        setName: clipped('.setlist-row-name'),
        songsTitle: clipped('.app-songs-title'),
        songTitle: clipped('.track-row-title'),
        pickerKey: box('.app-songs-add button'),
        statusValues: [...document.querySelectorAll('.status-value')].map((el) => ({
          text: el.textContent,
          shown: el.checkVisibility(),
          cut: el.scrollWidth > el.clientWidth,
        })),
        summaryLines: (() => {
          const el = document.querySelector('.track-row-summary');
          // Lines of at most 1.6 times the font size.
          return el.getBoundingClientRect().height / (1.6 * parseFloat(getComputedStyle(el).fontSize));
        })(),
      };
    });
    assert.ok(m.page.scroll <= m.page.inner, `the page does not scroll sideways (${m.page.scroll} > ${m.page.inner})`);
    assert.equal(Math.round(m.rail.width), rail, 'the rail keeps its width');
    assert.equal(Math.round(m.songs.width), songs, 'the song column keeps its width');
    // The editor takes what is left of the row (two 2 px gaps).
    assert.ok(Math.abs(m.editor.width - (width - rail - songs - 4)) <= 1, `the editor keeps its width (${m.editor.width})`);
    assert.ok(m.title.width >= 300, `the title field stays usable (${m.title.width} px)`);
    for (const [name, cell, column] of [
      ['set-list row name', m.setName, m.rail],
      ['song column head', m.songsTitle, m.songs],
      ['song row title', m.songTitle, m.songs],
    ]) {
      assert.ok(cell.clipped, `the ${name} is ellipsised`);
      assert.ok(cell.right <= column.right + 0.5, `the ${name} stays inside its column`);
    }
    assert.ok(m.pickerKey.right <= m.songs.right, 'the add-song key stays in the song column');
    assert.ok(m.summaryLines <= 2, `the description takes at most two lines (${m.summaryLines})`);
    assert.ok(m.statusValues.length >= 4, 'the status bar has its values');
    for (const v of m.statusValues) assert.deepEqual(v, { ...v, shown: true, cut: false }, `the status value ${v.text} is shown whole`);
    await screenshot(t, page, `long-names-${width}x${height}`);
    assert.deepEqual(b.pageErrors, []);
  });
}

// Stem names come from file names and other names may be typed without a blank: such a word wraps or
// is cut inside its box; nothing reaches past the window or makes the page scroll sideways.
test('names without a break point at 1024×600', async (t) => {
  const { page } = b;
  const word = 'Ж'.repeat(130);
  await page.setViewportSize({ width: 1024, height: 600 });
  const doc = project([[word, [word, 'Вторая']]]);
  Object.assign(doc.setlists[0], { venue: word, date: '2026-05-01' });
  doc.presetDestinations = [
    { id: 'd1', name: word, kind: 'midi', description: '', enabled: true, portName: word, channel: 1, pcDisplayBase: 1, deviceProfile: 'generic' },
  ];
  doc.presetGroups = [{ id: 'g1', name: word, targetId: 'd1' }];
  doc.presets = [{ id: 'p1', name: word, program: 1, group: 'g1' }];
  doc.effectGroups = [{ id: 'eg1', name: word, targetId: 'd1' }];
  doc.effects = [{ id: 'fx1', name: word, cc: 20, group: 'eg1' }];
  const song = doc.tracks.t1;
  song.hasBacking = true;
  song.audioStems = [1, 2].map((n) => ({
    id: `st${n}`, name: `${word}${n}`, fileName: `${word}${n}.wav`, path: `/nowhere/${n}.wav`,
    enabled: true, solo: false, volume: 1, offsetMs: 0, outputId: 'output-1',
  }));
  Object.assign(song.blocks[0], { name: word, presetId: 'p1', overrides: { fx1: true } });
  song.midiCues = [
    { id: 'c1', name: word, destinationId: 'd1', trigger: 'time', timeSec: 1, behavior: 'state', messages: [{ kind: 'pc', program: 3 }] },
  ];
  const output = (id, name) => ({ id, name, device: '', mode: 'stereo', channels: [0, 1] });
  await b.start({
    [PROJECT_KEY]: JSON.stringify(doc),
    'tennowick-audio-settings-v1': JSON.stringify({ outputs: [output('output-1', word), output('output-2', `${word}2`)] }),
  });
  await page.getByRole('textbox', { name: 'Название трека' }).waitFor();

  const outside = () =>
    page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      const out = [];
      if (document.documentElement.scrollWidth > width) out.push(`the page scrolls sideways to ${document.documentElement.scrollWidth}`);
      const editor = document.querySelector('.app-editor');
      if (editor.scrollWidth > editor.clientWidth + 1) out.push(`the editor scrolls sideways to ${editor.scrollWidth}`);
      // What a box that hides its overflow cuts off stays inside that box.
      const clippedInside = (el) => {
        for (let a = el.parentElement; a; a = a.parentElement) {
          if (['hidden', 'clip'].includes(getComputedStyle(a).overflowX)) return a.getBoundingClientRect().right <= width + 0.5;
        }
        return false;
      };
      for (const el of document.querySelectorAll('body *')) {
        const r = el.getBoundingClientRect();
        if (r.width > 0 && r.right > width + 0.5 && el.checkVisibility() && !clippedInside(el)) {
          out.push(`${el.tagName}.${el.className} ends at ${Math.round(r.right)}`);
        }
      }
      return out.slice(0, 8);
    });
  const check = async (what) => assert.deepEqual(await outside(), [], what);

  await check('the editor');
  await page.getByRole('button', { name: /^Дорожки/ }).click();
  await page.locator('.block-details summary').first().click();
  await page.locator('.stem-output-trigger').first().click();
  await page.getByRole('menu').waitFor();
  await check('the stems, their output menu and the block stems');
  await screenshot(t, page, 'unbroken-names-editor');
  await page.keyboard.press('Escape');

  await page.getByRole('button', { name: 'Удалить сет' }).click();
  await page.getByRole('alertdialog').waitFor();
  await check('the set-list deletion');
  await page.keyboard.press('Escape');

  await page.getByRole('button', { name: 'Библиотека' }).click();
  await page.getByRole('dialog', { name: 'Библиотека' }).waitFor();
  await check('the library');
  await screenshot(t, page, 'unbroken-names-library');
  await page.keyboard.press('Escape');

  await page.getByRole('button', { name: 'MIDI-СЦЕНАРИЙ' }).click();
  await page.locator('.midi-cue-subtitle').first().waitFor();
  await check('the MIDI script');

  await page.locator('.block-details .block-preset').click();
  await page.getByRole('dialog').waitFor();
  await check('the preset picker');
  assert.deepEqual(b.pageErrors, []);
});

// ---------------------------------------------------------------- the group and the cloud on a small screen

const DEVICE = 'Клавишник с длинным именем 12345'.slice(0, 32);
const MEMBER = 'Бас-гитарист с очень длинным именем устройства на сцене';
const WORDS = {
  ru: { group: 'Группа', method: 'Способ подключения', internet: 'Интернет', create: 'Создать группу', leave: 'Выйти из группы',
    join: 'Присоединиться', connect: 'Подключиться',
    sync: 'Синхронизация звука', settings: 'Настройки', data: 'Данные', storage: 'Облако проекта и аудиофайлов',
    s3: 'Настроить S3', cancel: 'Отмена', cloudSync: 'Синхронизировать репертуар и аудио', conflict: 'Выберите версию репертуара',
    done: 'Готово' },
  en: { group: 'Group', method: 'Connection method', internet: 'Internet', create: 'Create room', leave: 'Leave room',
    join: 'Join group', connect: 'Connect',
    sync: 'Audio synchronization', settings: 'Settings', data: 'Data', storage: 'Cloud for the project and audio files',
    s3: 'Set up S3', cancel: 'Cancel', cloudSync: 'Sync repertoire and audio', conflict: 'Choose a repertoire version',
    done: 'Done' },
};

// What of `selector`'s box sticks out of it or of the window, scrolls sideways or is cut inside a key; empty
// when all fits. Text a box cuts off on purpose (an ellipsis) is no misfit.
function misfits(page, selector) {
  return page.evaluate((sel) => {
    const box = document.querySelector(sel);
    if (!box) return [`${sel} is not shown`];
    const out = [];
    const r = box.getBoundingClientRect();
    if (r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5 || r.top < -0.5 || r.left < -0.5) {
      out.push(`${sel} reaches ${Math.round(r.right)}×${Math.round(r.bottom)} in a ${innerWidth}×${innerHeight} window`);
    }
    for (const el of [box, ...box.querySelectorAll('*')]) {
      if (!el.checkVisibility()) continue;
      const style = getComputedStyle(el);
      if (['auto', 'scroll'].includes(style.overflowX) && el.scrollWidth > el.clientWidth + 1) {
        out.push(`${el.tagName}.${el.className} scrolls sideways to ${el.scrollWidth} of ${el.clientWidth}`);
      }
      const e = el.getBoundingClientRect();
      const parent = el.parentElement?.getBoundingClientRect();
      if (el !== box && parent && e.width > 0 && e.right > parent.right + 0.5 && getComputedStyle(el.parentElement).overflowX === 'visible') {
        out.push(`${el.tagName}.${el.className} ends at ${Math.round(e.right)}, past its box at ${Math.round(parent.right)}`);
      }
      if (el.tagName === 'BUTTON' && el.scrollHeight > el.clientHeight + 1) {
        out.push(`the key "${el.textContent.trim()}" is cut: ${el.scrollHeight} of ${el.clientHeight} px`);
      }
    }
    return out.slice(0, 8);
  }, selector);
}

// Whether the element is within what its scrolling box shows and is the one drawn at its centre.
const inView = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return r.bottom <= innerHeight && (hit === el || el.contains(hit));
  });

for (const lang of ['ru', 'en']) {
  const w = WORDS[lang];

  test(`the group panel, a mistyped room code and a room's panel with long names at 1024×600 (${lang})`, async (t) => {
    const { page } = b;
    await page.setViewportSize({ width: 1024, height: 600 });
    const stored = project([['Сет-лист фестиваля на открытой площадке', ['Очень длинное название песни для сцены']]]);
    await b.start({ [PROJECT_KEY]: JSON.stringify(stored), lang, 'gigwarden:group-device-name': DEVICE });
    const key = page.locator('.app-topbar .group-trigger');
    await key.waitFor();
    const label = key.locator('.app-topbar-key-label');
    assert.ok(await label.isVisible(), 'the top bar Group key keeps its label');
    assert.equal(await label.textContent(), w.group);
    assert.deepEqual(await misfits(page, '.app-topbar'), [], 'the top bar');

    await key.click();
    const dialog = page.locator('.group-dialog');
    await dialog.waitFor();
    assert.deepEqual(await misfits(page, '.group-dialog'), [], 'the group panel before a group');
    await screenshot(t, page, `group-1024x600-${lang}`);

    // The internet alone: a join or a group by the LAN would look for its peers from this machine.
    await dialog.getByText(w.method).click();
    await dialog.getByRole('button', { name: w.internet, exact: true }).click();
    // A mistyped code: the room does not exist, and the panel says so rather than blaming the network.
    await dialog.getByRole('button', { name: w.join }).click();
    await dialog.getByPlaceholder('000 000').fill('000002');
    await dialog.getByRole('button', { name: w.connect }).click();
    await dialog.getByRole('alert').filter({ hasText: 'Комната не найдена. Проверьте шестизначный код.' }).waitFor();
    assert.deepEqual(await misfits(page, '.group-dialog'), [], 'the group panel with its problem line');
    await dialog.getByRole('button', { name: w.create }).click();
    await dialog.locator('.group-qr').waitFor({ timeout: 20_000 });
    const code = (await dialog.locator('.group-code-value').textContent()).replace(/\D/g, '');
    // A second member of the room with a long name, through the same program's live socket.
    const url = `wss://127.0.0.1:${web.ports.https}/api/live-sessions/ws?code=${code}&name=${encodeURIComponent(MEMBER)}&start_protocol=2`;
    assert.deepEqual(await b.server.invoke('native_live_socket_open', { id: 'long-named-member', url }), { ok: null });
    try {
      await dialog.getByText(MEMBER).waitFor({ timeout: 20_000 });
      assert.deepEqual(await misfits(page, '.group-dialog'), [], "the room's panel");
      assert.ok(await inView(dialog.locator('.group-close')), 'the close key stays in view');
      await screenshot(t, page, `room-1024x600-${lang}`);
      // What the window leaves out is reached by scrolling the panel's own body.
      for (const name of [w.leave, w.sync]) {
        const control = name === w.sync ? dialog.locator('summary', { hasText: name }) : dialog.getByRole('button', { name });
        await control.scrollIntoViewIfNeeded();
        await until(`"${name}" in view`, () => inView(control), 3000);
      }
      assert.ok(await inView(dialog.locator('.group-close')), 'the close key is still in view with the body scrolled');
      await screenshot(t, page, `room-scrolled-1024x600-${lang}`);
      await dialog.getByRole('button', { name: w.leave }).click();
    } finally {
      await b.server.invoke('native_live_socket_close', { id: 'long-named-member' });
    }
    await page.keyboard.press('Escape');
    assert.deepEqual(b.pageErrors, []);
  });

  test(`the storage form and a sync conflict at 1024×600 (${lang})`, async (t) => {
    const { page } = b;
    await page.setViewportSize({ width: 1024, height: 600 });
    // A signed-in user whose cloud holds another repertoire: the first sync asks which to keep.
    const plain = `http://127.0.0.1:${web.ports.http}`;
    const post = async (path, body, token) =>
      (await fetch(plain + path, {
        method: path === '/api/repertoire' ? 'PUT' : 'POST',
        headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
        body: JSON.stringify(body),
      })).json();
    const email = `layout-${lang}@example.org`;
    await post('/api/auth/code', { email });
    const { code } = await (await fetch(`${plain}/_test/auth/code?email=${encodeURIComponent(email)}`)).json();
    const session = await post('/api/auth/session', { email, code, device: 'desktop' });
    await post('/api/repertoire', { document: project([['Облачный сет', ['Облачная песня']]]), base_revision: null }, session.token);
    await b.start({
      [PROJECT_KEY]: JSON.stringify(project([['Сет', ['Песня']]])),
      lang,
      [`gigwarden-session-v1:https://127.0.0.1:${web.ports.https}/api`]: JSON.stringify({
        token: session.token,
        userId: session.user_id,
        email,
      }),
    });
    await page.getByRole('button', { name: w.settings }).click();
    const settings = page.getByRole('dialog', { name: w.settings });
    await settings.getByRole('navigation').getByRole('button', { name: w.data }).click();
    await settings.getByText(w.storage).click();
    await settings.getByRole('button', { name: w.s3 }).click();
    const form = settings.locator('.cloud-s3');
    await form.waitFor();
    await form.scrollIntoViewIfNeeded();
    assert.deepEqual(await misfits(page, '.cloud-s3'), [], 'the storage form');
    const shape = await form.evaluate((el) => {
      const width = el.getBoundingClientRect().width;
      const fields = [...el.querySelectorAll('label')].map((l) => l.getBoundingClientRect());
      const endpoint = el.querySelector('input[type="url"]');
      return {
        width,
        rows: new Set(fields.map((f) => Math.round(f.top))).size,
        fields: fields.length,
        endpoint: { width: endpoint.getBoundingClientRect().width, cut: endpoint.scrollWidth > endpoint.clientWidth },
      };
    });
    assert.ok(shape.rows < shape.fields, `fields share rows, not one narrow column (${JSON.stringify(shape)})`);
    assert.ok(shape.endpoint.width >= shape.width * 0.9 && !shape.endpoint.cut, `the endpoint shows whole (${JSON.stringify(shape)})`);
    await screenshot(t, page, `storage-1024x600-${lang}`);
    await form.getByRole('button', { name: w.cancel }).click();

    await settings.getByRole('button', { name: w.cloudSync }).click();
    const conflict = page.getByRole('dialog', { name: w.conflict });
    await conflict.waitFor({ timeout: 20_000 });
    assert.deepEqual(await misfits(page, '.cloud-choices'), [], 'the conflict choices');
    // Each choice's name and what it does stay inside its key with room to spare, not on its edges.
    for (const choice of await conflict.locator('.cloud-choices button').all()) {
      const room = await choice.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return Math.min(
          ...[...el.children].flatMap((c) => {
            const cr = c.getBoundingClientRect();
            return [cr.top - r.top, r.bottom - cr.bottom, cr.left - r.left, r.right - cr.right];
          }),
        );
      });
      assert.ok(room >= 4, `the texts of "${await choice.textContent()}" keep ${room} px from the key's edges`);
    }
    await screenshot(t, page, `cloud-conflict-1024x600-${lang}`);
    await conflict.getByRole('button', { name: w.cancel }).click();
    await settings.getByRole('button', { name: w.done }).click();
    assert.deepEqual(b.pageErrors, []);
  });
}
