// The track editor against the real core on a private JACK dummy server (run under
// tests/jack/with-jack-server): a song's waveform appears; zooming, panning, a dragged block
// boundary, a stem's volume and offset, tapped tempo and the click settings each change the project
// and, where they reach it, the engine. Mostly from the keyboard, at two window sizes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { PROJECT_KEY, openBrowser, project, screenshot } from './browser.mjs';

const AUDIO_KEY = 'tennowick-audio-settings-v1';
const PLAYBACK_KEY = 'tennowick-playback-settings-v1';
const TITLE = 'Очень длинное название песни, которое не помещается ни в одну строку и всё равно не должно ничего ломать в ред'.padEnd(120, 'а');

let b;
let page;
let files;
const sent = [];

before(async () => {
  b = await openBrowser();
  page = b.page;
  page.on('websocket', (ws) =>
    ws.on('framesent', ({ payload }) => {
      try {
        const message = JSON.parse(String(payload));
        if (message.cmd) sent.push({ cmd: message.cmd, args: message.args });
      } catch {
        // not a command
      }
    }),
  );
  const make = promisify(execFile);
  files = [join(b.server.home, 'bass.wav'), join(b.server.home, 'keys.wav')];
  await make('sox', ['-n', '-r', '48000', '-c', '2', files[0], 'synth', '12', 'sine', '110', 'fade', '0', '12', '6']);
  await make('sox', ['-n', '-r', '48000', '-c', '2', files[1], 'synth', '12', 'square', '440', 'vol', '0.3']);
});

after(async () => {
  if (b) assert.equal(await b.close(), 0, 'the bridge stops cleanly');
});

function stored() {
  const doc = project([['Клубный сет', [TITLE]]]);
  const song = doc.tracks.t1;
  song.hasBacking = true;
  song.audioStems = files.map((path, i) => ({
    id: `stem${i + 1}`,
    name: i === 0 ? 'Бас' : 'Клавиши',
    fileName: path.split('/').pop(),
    path,
    enabled: true,
    solo: false,
    volume: 1,
    offsetMs: 0,
    outputId: 'output-1',
  }));
  song.blocks = [
    { ...song.blocks[0], startSec: 0 },
    { ...song.blocks[0], id: 'b2', name: 'Блок 2', startSec: 6 },
  ];
  const output = (id, name) => ({ id, name, device: 'JACK::system', mode: 'stereo', channels: [0, 1] });
  return {
    [PROJECT_KEY]: JSON.stringify(doc),
    [AUDIO_KEY]: JSON.stringify({
      outputMode: 'direct',
      outputs: [output('output-1', 'Зал'), output('output-2', 'Ушные')],
      metroOutputId: 'output-2',
      defaultStemOutputId: 'output-1',
      metroVolume: 0.65,
    }),
  };
}

const json = (key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), key);
const isFocused = (locator) => locator.evaluate((el) => el === document.activeElement);

async function until(what, check, timeoutMs = 8000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`never: ${what}`);
    await page.waitForTimeout(100);
  }
}

const song = async () => (await json(PROJECT_KEY))?.tracks?.t1;
const sentWith = (cmd, match) => sent.some((m) => m.cmd === cmd && match(m.args ?? {}));

async function tabTo(locator, max = 200) {
  for (let i = 0; i < max; i += 1) {
    if (await isFocused(locator)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached ${locator}`);
}

// No two visible controls of the editor overlap, and none reaches past the window.
async function assertTidy() {
  const problems = await page.evaluate(() => {
    const out = [];
    const width = document.documentElement.clientWidth;
    const els = [...document.querySelectorAll('.app-editor :is(button, input, select, canvas, output)')].filter((el) => {
      const r = el.getBoundingClientRect();
      // checkVisibility also leaves out what a closed <details> holds.
      return r.width > 0 && r.height > 0 && el.checkVisibility({ visibilityProperty: true });
    });
    const rects = els.map((el) => el.getBoundingClientRect());
    rects.forEach((r, i) => {
      if (r.right > width + 0.5 || r.left < -0.5) out.push(`${els[i].outerHTML.slice(0, 80)} leaves the window`);
      for (let j = i + 1; j < rects.length; j++) {
        const o = rects[j];
        if (els[i].contains(els[j]) || els[j].contains(els[i])) continue;
        const x = Math.min(r.right, o.right) - Math.max(r.left, o.left);
        const y = Math.min(r.bottom, o.bottom) - Math.max(r.top, o.top);
        if (x > 1 && y > 1) out.push(`${els[i].outerHTML.slice(0, 60)} overlaps ${els[j].outerHTML.slice(0, 60)}`);
      }
    });
    const editor = document.querySelector('.app-editor');
    if (editor.scrollWidth > editor.clientWidth + 1) out.push('the editor scrolls sideways');
    return out;
  });
  assert.deepEqual(problems, []);
}

// A popover or menu of the track editor keeps 8 px inside the editor's sides.
async function assertInsideEditor(locator) {
  const [inner, editor] = await Promise.all([
    locator.evaluate((el) => el.getBoundingClientRect().toJSON()),
    page.locator('.app-editor').evaluate((el) => el.getBoundingClientRect().toJSON()),
  ]);
  assert.ok(inner.left >= editor.left + 7.5 && inner.right <= editor.right - 7.5, `${JSON.stringify(inner)} inside ${JSON.stringify(editor)}`);
}

for (const [width, height] of [[1280, 800], [1024, 600]]) {
  test(`the editor at ${width}×${height}`, async (t) => {
    await page.setViewportSize({ width, height });
    sent.length = 0;
    await b.start(stored());

    // The waveform appears once the engine has the song and its peaks; the duration is measured.
    const wave = page.locator('canvas.wave-canvas');
    await wave.waitFor({ timeout: 30_000 });
    const range = page.locator('[data-wave-range]');
    assert.equal(await range.textContent(), '0:00.0–0:12.0');
    await until('the measured duration stored', async () => (await song())?.audioDurSec === 12);
    assert.ok(sentWith('audio_peaks', (a) => a.stemId === 'stem1'));
    await page.evaluate(() => document.activeElement?.blur());
    await assertTidy();
    await screenshot(t, page, `editor-${width}x${height}`);

    // Zoom in and pan from the keyboard.
    const zoomIn = page.getByRole('button', { name: 'Приблизить', exact: true });
    await tabTo(zoomIn);
    await page.keyboard.press('Enter');
    assert.equal(await range.textContent(), '0:02.3–0:09.8');
    await tabTo(wave);
    await page.keyboard.press('ArrowRight');
    assert.equal(await range.textContent(), '0:03.0–0:10.5');
    await page.getByRole('button', { name: 'Весь трек' }).click();

    // Drag the second block's boundary from 6 s to near 8.5 s: it snaps onto the beat.
    await wave.scrollIntoViewIfNeeded();
    const box = await wave.boundingBox();
    const xAt = (sec) => box.x + (sec / 12) * box.width;
    const y = box.y + box.height / 2;
    await page.mouse.move(xAt(6), y);
    await page.mouse.down();
    // One move: each move re-anchors the dragged block's own beats on its new start.
    await page.mouse.move(xAt(8.52), y);
    await page.mouse.up();
    await until('the boundary stored at 8.5 s', async () => (await song()).blocks[1].startSec === 8.5).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify((await song()).blocks.map((x) => x.startSec))}`);
    });

    // The stem mixer: a stem's volume and its offset in beats, sent to the engine as they change.
    const mixerKey = page.getByRole('button', { name: /^Дорожки/ });
    await tabTo(mixerKey);
    await page.keyboard.press('Enter');
    const volume = page.getByRole('slider', { name: 'Громкость: Бас' });
    await tabTo(volume);
    for (let i = 0; i < 10; i++) await page.keyboard.press('ArrowLeft');
    await until('the stem volume stored', async () => Math.abs((await song()).audioStems[0].volume - 0.9) < 1e-9);
    await until('the stem volume sent', async () =>
      sentWith('audio_set_stem', (a) => a.id === 'stem1' && Math.abs(a.volume - 0.9) < 1e-9) ||
      sentWith('audio_set_stems', (a) => a.stems.some((s) => s.id === 'stem1' && Math.abs(s.volume - 0.9) < 1e-9)),
    );
    const offsetKey = page.locator('.stem-row').first().locator('.stem-offset-trigger');
    await tabTo(offsetKey);
    await page.keyboard.press('Enter');
    const beats = page.getByRole('group', { name: 'Единицы сдвига' }).getByRole('button', { name: 'доли' });
    await tabTo(beats);
    await page.keyboard.press('Enter');
    await assertInsideEditor(page.getByRole('group', { name: 'Сдвиг: Бас' }));
    const quarter = page.getByRole('button', { name: 'Сдвиг +¼ доля' });
    await tabTo(quarter);
    await page.keyboard.press('Enter');
    await until('the stem offset stored', async () => (await song()).audioStems[0].offsetMs === 125);
    assert.equal((await offsetKey.textContent()).replace(/\s+/g, ' '), 'Сдвиг +0.250 доли');
    await until('the stem offset sent', async () =>
      sentWith('audio_set_stem', (a) => a.id === 'stem1' && a.offsetMs === 125) ||
      sentWith('audio_set_stems', (a) => a.stems.some((s) => s.id === 'stem1' && s.offsetMs === 125)),
    );
    await page.keyboard.press('Escape');
    await page.evaluate(() => document.activeElement?.blur());
    await assertTidy();
    await screenshot(t, page, `editor-mixer-${width}x${height}`);

    // Tap a tempo of about 150 bpm into the song's tempo; the page notes when each tap landed,
    // since a busy machine stretches the gaps between key presses.
    const tempoKey = page.locator('.editor-tempo-key');
    await tabTo(tempoKey);
    await page.keyboard.press('Enter');
    const tap = page.getByRole('button', { name: 'Отстучать темп' });
    await tabTo(tap);
    await tap.evaluate((el) => {
      el.dataset.taps = '';
      el.addEventListener('click', () => (el.dataset.taps += `${performance.now()} `), { capture: true });
    });
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Enter');
      if (i < 3) await page.waitForTimeout(400);
    }
    const times = (await tap.getAttribute('data-taps')).trim().split(' ').map(Number);
    assert.equal(times.length, 4);
    const expected = Math.min(300, Math.max(30, Math.round(60000 / ((times[3] - times[0]) / 3))));
    await until(`the tapped tempo ${expected} stored`, async () => Math.abs((await song()).defaultBpm - expected) <= 1);
    assert.match(await tempoKey.textContent(), /^\d+ — 4\/4$/);
    assert.equal(await tap.textContent(), '4×');
    await page.keyboard.press('Escape');
    assert.ok(await isFocused(tempoKey), 'Escape gives the focus back to the tempo key');

    // The head's speed and backing offset reach the engine; their popovers stay inside the editor.
    const head = page.locator('.editor-head-tools');
    const speedKey = head.locator('button[title="Скорость воспроизведения"]');
    assert.equal(await speedKey.textContent(), '100%');
    await tabTo(speedKey);
    await page.keyboard.press('Enter');
    await tabTo(page.getByRole('group', { name: 'Скорость воспроизведения' }).getByRole('button', { name: '85%' }));
    await page.keyboard.press('Enter');
    await until('the speed stored', async () => (await song()).playbackRate === 0.85);
    await until('the speed sent', async () => sentWith('audio_set_playback_rate', (a) => a.playbackRate === 0.85));
    assert.equal(await speedKey.textContent(), '85%');
    await page.keyboard.press('Escape');
    const offsetHeadKey = head.locator('button[title="Сдвиг минуса"]');
    await tabTo(offsetHeadKey);
    await page.keyboard.press('Enter');
    const offsetPanel = page.getByRole('group', { name: 'Сдвиг минуса' });
    await tabTo(offsetPanel.getByRole('button', { name: '+10' }));
    await page.keyboard.press('Enter');
    await until('the backing offset stored', async () => (await song()).offsetMs === 10);
    await until('the backing offset sent', async () => sentWith('audio_set_offset', (a) => a.ms === 10));
    assert.equal(await offsetHeadKey.textContent(), '10 мс');
    await assertInsideEditor(offsetPanel);
    await page.keyboard.press('Escape');
    await tabTo(head.getByRole('button', { name: 'Действия с треком' }));
    await page.keyboard.press('Enter');
    const trackMenu = page.getByRole('menu', { name: 'Действия с треком' });
    // A served page has no file dialog: nothing in it picks files.
    assert.deepEqual(await trackMenu.getByRole('menuitem').allTextContents(), ['Убрать аудиодорожки', 'Удалить трек']);
    await assertInsideEditor(trackMenu);
    await page.keyboard.press('Escape');

    // The block details: the second block takes its own tempo, then follows the song again.
    await tabTo(page.locator('.block-tile').nth(1));
    await page.keyboard.press('Enter');
    const songBpm = (await song()).defaultBpm;
    const blockTempo = page.getByRole('button', { name: 'Темп блока: как у трека' });
    await tabTo(blockTempo);
    await page.keyboard.press('Enter');
    const blockPanel = page.getByRole('group', { name: 'Темп блока' });
    await tabTo(blockPanel.getByRole('button', { name: '+5' }));
    await page.keyboard.press('Enter');
    await until('the block tempo stored', async () => (await song()).blocks[1].bpm === songBpm + 5);
    assert.equal((await song()).blocks[0].bpm, songBpm);
    await assertInsideEditor(blockPanel);
    await screenshot(t, page, `editor-block-tempo-${width}x${height}`);
    await tabTo(blockPanel.getByRole('button', { name: 'Сбросить к треку' }));
    await page.keyboard.press('Enter');
    await until('the block follows the song again', async () => (await song()).blocks[1].bpm === songBpm);
    await page.keyboard.press('Escape');
    await page.evaluate(() => document.activeElement?.blur());
    await assertTidy();

    // The click dialog: sound, output and volume go to the engine at once and are kept.
    const wrench = page.getByRole('button', { name: 'Метроном и воспроизведение' });
    await tabTo(wrench);
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Метроном и воспроизведение' });
    await dialog.waitFor();
    const sound = dialog.getByRole('combobox', { name: 'Звук клика' });
    await tabTo(sound);
    await page.keyboard.press('ArrowDown');
    await until('the click sound sent', async () => sentWith('metro_sound', (a) => a.sound === 1));
    const output = dialog.getByRole('combobox', { name: 'Выход метронома' });
    await tabTo(output);
    await page.keyboard.press('End');
    await until('the outputs set up anew with the click on all', async () => sentWith('audio_init', (a) => a.metroOutputId === '*'));
    const clickVolume = dialog.getByRole('slider', { name: 'Громкость клика' });
    await tabTo(clickVolume);
    for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowRight');
    await until('the click volume sent', async () => sentWith('audio_volumes', (a) => a.backing === 1 && Math.abs(a.metro - 0.7) < 1e-9));
    assert.ok(await dialog.getByText('70%').isVisible());
    await screenshot(t, page, `editor-click-${width}x${height}`);
    await tabTo(dialog.getByRole('button', { name: 'Готово' }));
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await until('the click settings kept', async () => {
      const audio = await json(AUDIO_KEY);
      const playback = await json(PLAYBACK_KEY);
      return audio?.metroOutputId === '*' && Math.abs(audio.metroVolume - 0.7) < 1e-9 && playback?.metroSoundId === 1;
    });
    assert.deepEqual(b.pageErrors, []);
  });
}
