// Long names at the two smallest window sizes: the lists ellipsise them, the rail and the song
// column keep their widths, and the editor keeps the rest of the row. Measured, not compared as
// pictures; the screenshots are for people.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PROJECT_KEY, openBrowser, project, screenshot } from './browser.mjs';

const LONG_TITLE = 'Очень длинное название песни, '.repeat(4).slice(0, 120);
const LONG_SET = 'Сет-лист фестиваля на открытой площадке, '.repeat(3).slice(0, 120);

let b;

before(async () => {
  b = await openBrowser();
});

after(async () => {
  if (b) assert.equal(await b.close(), 0, 'the bridge stops cleanly');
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
