// The engine's own set list driven from the perform view, against the real engine on a JACK dummy
// server (run under tests/jack/with-jack-server): a loaded song hands the rest of the set to the
// engine, the view follows the engine through the break into the next song, and switching
// automatic advance off takes the set back. Songs whose audio was never measured on this computer
// play to their audio's end, through the set list and on the stage alone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { PROJECT_KEY, openBrowser, project, screenshot, stageStateWord } from './browser.mjs';
import { sleep, until as waitUntil } from './support.mjs';

const TITLES = ['Первая', 'Вторая', 'Третья'];

// A wait that fails shows what the engine was doing.
const until = (what, check, timeoutMs = 8000) => waitUntil(what, check, timeoutMs, engine);

let b;
let page;
let files;

// 5 s of audio per song under a bar of 2 s: a song cut at its bars would end at 2 s.
const AUDIO_SECONDS = 5;

before(async () => {
  files = await mkdtemp(join(tmpdir(), 'gw-setlist-'));
  const sox = (name, freq) =>
    promisify(execFile)('sox', ['-n', '-r', '48000', '-c', '2', join(files, name), 'synth', String(AUDIO_SECONDS), 'sine', String(freq)]);
  await Promise.all(TITLES.map((_, i) => sox(`song${i + 1}.wav`, 220 * (i + 1))));
  b = await openBrowser();
  page = b.page;
});

after(async () => {
  if (b) assert.equal(await b.close(), 0, 'the bridge stops cleanly');
  if (files) await rm(files, { recursive: true, force: true });
});

const engine = async () => (await b.server.invoke('audio_status', {})).ok;

async function openStage(withAudio = false) {
  const stored = project([['Сет', TITLES]]);
  for (const [i, id] of ['t1', 't2', 't3'].entries()) {
    if (withAudio) {
      // A restored project: stems, one bar each, no measured length, no breaks.
      const file = join(files, `song${i + 1}.wav`);
      Object.assign(stored.tracks[id], {
        hasBacking: true,
        blocks: [{ id: `${id}a`, name: 'Куплет', bars: 1, bpm: 120, sig: [4, 4], presetId: null, overrides: {}, mutedStemIds: [] }],
        audioStems: [{ id: `${id}s`, name: 'Микс', fileName: `song${i + 1}.wav`, path: file, enabled: true, volume: 1, offsetMs: 0, outputId: 'output-1' }],
      });
      continue;
    }
    // 8 s click-only songs; a 3 s break after the first
    stored.tracks[id].blocks = [{ id: `${id}a`, name: 'Куплет', bars: 4, bpm: 120, sig: [4, 4], presetId: null, overrides: {}, mutedStemIds: [] }];
    stored.tracks[id].breakAfterSec = i === 0 ? 3 : 0;
  }
  await b.start({
    [PROJECT_KEY]: JSON.stringify(stored),
    'tennowick-audio-settings-v1': JSON.stringify({
      outputs: [{ id: 'output-1', name: 'Зал', device: 'JACK::system', mode: 'stereo', channels: [0, 1] }],
      metroOutputId: 'output-1',
      mixloftEnabled: false,
    }),
  });
  await page.getByRole('button', { name: 'Выступление' }).click();
  const view = page.getByRole('region', { name: 'Выступление' });
  await view.waitFor();
  return view;
}

const heading = (view) => view.getByRole('heading', { level: 1 });

test('armed from the perform view, followed through its break into the next song, disarmed by the advance switch', async (t) => {
  await page.setViewportSize({ width: 1280, height: 800 });
  const view = await openStage();
  await until('the first song ready', async () => (await stageStateWord(view)) === 'пауза');
  const armed = await until('the set handed to the engine', async () => {
    const e = await engine();
    return e.setlist_active && e.setlist_index === 0 && e.track_id === 't1' && e;
  });
  assert.equal(armed.setlist_error, null);

  const bar = view.getByRole('slider', { name: 'Перемотка трека' });
  await bar.focus();
  await page.keyboard.press('End');
  await page.keyboard.press('ArrowLeft');
  await until('the seek', async () => (await bar.getAttribute('aria-valuetext')) === '0:07 / 0:08');
  await page.keyboard.press('Space');

  // The engine ends the song, moves to the next entry and waits out the break; the view follows.
  const waiting = await until('the engine waiting out the break', async () => {
    const e = await engine();
    return e.setlist_index === 1 && e.transition_wait_ms > 0 && e;
  });
  assert.equal(waiting.track_id, 't2');
  await until('the break on screen', async () => (await view.locator('.pf-break').count()) === 1);
  assert.equal(await heading(view).textContent(), TITLES[1]);
  assert.match(await view.locator('.pf-break-head').textContent(), /^След\. трек — 2\/3$/);
  assert.match(await view.locator('.pf-break-count').textContent(), /^0:0[1-3]$/);
  await screenshot(t, page, 'native-setlist-break');

  await until('the next song playing on the engine after the break', async () => {
    const e = await engine();
    return e.playing && e.setlist_index === 1 && e.position > 0.2 && (await view.locator('.pf-break').count()) === 0;
  }, 12_000);
  assert.equal(await stageStateWord(view), 'Эфир');
  assert.equal(await view.locator('.pf-set-count').textContent(), '2/3');

  // Automatic advance off hands the set back: the engine's set list ends, the song plays on.
  await view.getByRole('button', { name: 'Настройки' }).click();
  await view.getByRole('switch', { name: 'Авто-переход треков' }).click();
  await until('the set list ended on the engine', async () => !(await engine()).setlist_active);
  await view.getByRole('switch', { name: 'Ручной переход' }).waitFor();
  assert.ok((await engine()).playing, 'the song keeps playing');

  await view.getByRole('button', { name: 'Выход' }).click();
  await view.waitFor({ state: 'detached' });
  await until('the engine paused on leaving', async () => !(await engine()).playing);
  assert.deepEqual(b.pageErrors, []);
});

/**
 * Plays from the first song until `done` holds, noting, per song the engine reports, its length and the
 * furthest position heard.
 */
async function playThrough(view, done) {
  const play = view.locator('[data-transport-play]');
  await play.click();
  // A press that lands while the outputs are still being set up is lost; press again only if nothing started.
  await until('playing', async () => (await engine()).playing, 3000).catch(async () => {
    if ((await stageStateWord(view)) === 'пауза') await play.click();
  });
  const heard = new Map();
  await until('the songs played', async () => {
    const e = await engine();
    if (e.track_id) {
      const seen = heard.get(e.track_id) ?? { duration: 0, position: 0 };
      heard.set(e.track_id, { duration: Math.max(seen.duration, e.duration), position: Math.max(seen.position, e.position) });
    }
    return done(e);
  }, 40_000);
  return heard;
}

test('songs never measured here play to their audio end through the set list, and their lengths are kept', async () => {
  const view = await openStage(true);
  await until('the set handed to the engine', async () => {
    const e = await engine();
    return e.setlist_active && e.setlist_index === 0 && e.track_id === 't1';
  }, 20_000);
  const heard = await playThrough(view, (e) => e.track_id === 't3' && e.position >= AUDIO_SECONDS - 0.2);
  const seen = JSON.stringify([...heard]);
  for (const id of ['t1', 't2', 't3']) {
    assert.ok(Math.abs(heard.get(id).duration - AUDIO_SECONDS) < 0.01, `${id} lasts as long as its audio: ${seen}`);
    assert.ok(heard.get(id).position > AUDIO_SECONDS - 0.5, `${id} is heard to its end: ${seen}`);
  }
  assert.equal(await view.locator('.pf-set-count').textContent(), '3/3');
  const stored = await until('the lengths saved', async () => {
    const p = JSON.parse(await b.stored(PROJECT_KEY));
    return ['t1', 't2', 't3'].every((id) => p.tracks[id].audioDurSec > 0) && p;
  });
  for (const id of ['t1', 't2', 't3']) assert.ok(Math.abs(stored.tracks[id].audioDurSec - AUDIO_SECONDS) < 0.01);
  assert.deepEqual(b.pageErrors, []);
});

test('without automatic advance the stage plays a song never measured here to its audio end', async () => {
  const view = await openStage(true);
  await until('the first song ready', async () => (await stageStateWord(view)) === 'пауза', 20_000);
  const settings = view.getByRole('button', { name: 'Настройки' });
  await settings.click();
  await view.getByRole('switch', { name: 'Авто-переход треков' }).click();
  await view.getByRole('switch', { name: 'Ручной переход' }).waitFor();
  await settings.click();
  await until('the set list ended on the engine', async () => !(await engine()).setlist_active);
  const count = () => view.locator('.pf-set-count').textContent();
  const heard = await playThrough(view, async () => (await count()) === '2/3');
  assert.ok(heard.get('t1').position > AUDIO_SECONDS - 0.5, `heard to its end: ${JSON.stringify([...heard])}`);
  assert.equal(await heading(view).textContent(), TITLES[1]);
  assert.deepEqual(b.pageErrors, []);
});
