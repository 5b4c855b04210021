// The editor's playback in the browser against the real core and a JACK dummy server (run under
// tests/jack/with-jack-server): a song's stems come from the media library, it plays, pauses, seeks,
// repeats a block and changes speed from the buttons and from the keyboard, and the engine's own
// status shows each step.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { PROJECT_KEY, openBrowser, project, screenshot } from './browser.mjs';

let b;
let page;
let files;
let library;

const stem = (id, fileName, path) => ({ id, name: id, fileName, path, enabled: true, volume: 1, solo: false, offsetMs: 0, outputId: 'output-1' });
const blk = (id, name, bars, bpm, sig) => ({ id, name, bars, bpm, sig, presetId: null, overrides: {}, mutedStemIds: [] });

// The page's audio commands with the time they left, so a failed wait shows what the page asked for.
const sent = [];
// Whether this computer can be kept awake. Where it cannot (no login manager answers), the editor shows
// that above its body while the engine plays, and the transport's controls move down and up with it.
let keepAwakeFails = false;

before(async () => {
  files = await mkdtemp(join(tmpdir(), 'gw-playback-'));
  library = join(files, 'library');
  await mkdir(join(library, 'moved'), { recursive: true });
  const sox = (path, freq) => promisify(execFile)('sox', ['-n', '-r', '48000', '-c', '2', path, 'synth', '6', 'sine', String(freq)]);
  // "bass.wav" was moved inside the library after the project named it.
  await Promise.all([sox(join(library, 'drums.wav'), 220), sox(join(library, 'moved', 'bass.wav'), 110), sox(join(library, 'keys.wav'), 440)]);
  b = await openBrowser();
  page = b.page;
  keepAwakeFails = (await b.server.invoke('stage_power_perform', { active: true })).error !== undefined;
  await b.server.invoke('stage_power_perform', { active: false });
  page.on('websocket', (ws) =>
    ws.on('framesent', ({ payload }) => {
      try {
        const { cmd, args } = JSON.parse(String(payload));
        if (cmd?.startsWith('audio_') && cmd !== 'audio_status') sent.push({ at: Date.now(), cmd, args: JSON.stringify(args).slice(0, 80) });
        if (sent.length > 40) sent.shift();
      } catch {
        // not a command
      }
    }),
  );
});

after(async () => {
  if (b) assert.equal(await b.close(), 0, 'the bridge stops cleanly');
  if (files) await rm(files, { recursive: true, force: true });
});

function storedProject() {
  const p = project([['Сет', ['Три дорожки', 'Без файла', 'Только клик']]]);
  // Two blocks laid out on the recording: 4 s at 120 in 4/4, then 90 in 3/4 to the end.
  const blocks = [blk('b1', 'Куплет', 2, 120, [4, 4]), blk('b2', 'Припев', 1, 90, [3, 4])];
  Object.assign(p.tracks.t1, {
    hasBacking: true,
    blocks,
    audioStems: [stem('drums', 'drums.wav', '/nowhere/drums.wav'), stem('bass', 'bass.wav', '/nowhere/bass.wav'), stem('keys', 'keys.wav')],
  });
  Object.assign(p.tracks.t2, { hasBacking: true, audioStems: [stem('drums', 'drums.wav'), stem('lost', 'lost.wav', '/nowhere/lost.wav')] });
  return p;
}

beforeEach(async () => {
  await b.start({
    [PROJECT_KEY]: JSON.stringify(storedProject()),
    'audio-folder': library,
    'tennowick-audio-settings-v1': JSON.stringify({
      outputs: [{ id: 'output-1', name: 'Выход 1', device: 'JACK::system', mode: 'stereo', channels: [0, 1] }],
      metroOutputId: 'output-1',
      defaultStemOutputId: 'output-1',
    }),
  });
  await page.getByRole('textbox', { name: 'Название трека' }).waitFor();
});

const status = async () => (await b.server.invoke('audio_status', {})).ok;

async function until(what, check, timeoutMs = 10_000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await status();
    if (check(last)) return last;
    if (Date.now() > end) {
      const since = (e) => ({ ...e, at: e.at - end });
      const button = await playButton().textContent({ timeout: 1000 }).catch(() => null);
      assert.fail(`${what} never came: ${JSON.stringify(last)}; play key ${JSON.stringify(button)}; sent (ms from the limit) ${JSON.stringify(sent.map(since))}`);
    }
    await page.waitForTimeout(50);
  }
}

// A click goes where the control is once the page has shown or withdrawn the keep-awake notice for the
// engine's state: a click made just as the notice went away after a pause landed where the block tile had
// been, and nothing was clicked.
async function click(control) {
  const { playing } = await status();
  await page.locator('.stage-power-notice').waitFor({ state: playing && keepAwakeFails ? 'visible' : 'detached' });
  await control.click();
}

const panel = () => page.locator('.transport-console');
const playButton = () => page.locator('[data-transport-play]');
const title = () => page.getByRole('textbox', { name: 'Название трека' }).inputValue();
const blur = () => page.evaluate(() => document.activeElement?.blur());

test('a song from the media library plays, pauses, seeks, repeats a block and changes speed', async (t) => {
  // Loaded on selection: the moved stem was found by its name, and the measured length laid the blocks out.
  await until('the loaded song', (s) => Math.abs(s.duration - 6) < 0.01);
  assert.equal(await page.locator('.audio-notice').count(), 0);
  await assert.doesNotReject(playButton().click({ trial: true }));

  await click(playButton());
  await until('playing', (s) => s.playing && s.position > 0.2);
  assert.equal(await playButton().textContent(), 'Пауза');
  // Space on the focused play button toggles once, not twice.
  await page.keyboard.press('Space');
  await until('paused', (s) => !s.playing);
  await panel().getByRole('button', { name: 'Прослушать' }).waitFor();

  // A block tile seeks to the block, which starts where its bars end on the recording.
  await click(panel().getByRole('button', { name: 'Припев' }));
  await until('the seek', (s) => Math.abs(s.position - 4) < 0.01);

  // Speed sits in the track head's popover.
  await page.locator('.editor-head-tools button[title="Скорость воспроизведения"]').click();
  await page.getByRole('group', { name: 'Скорость воспроизведения' }).getByRole('button', { name: '75%' }).click();
  await page.keyboard.press('Escape');
  await until('the new speed', (s) => s.playback_rate === 0.75);

  await click(panel().getByRole('button', { name: 'Повтор текущего блока' }));
  const repeat = panel().getByRole('button', { name: 'Повтор текущего блока' });
  await until('the block repeat playing', (s) => s.playing && s.position >= 4);
  assert.equal(await repeat.getAttribute('aria-pressed'), 'true');
  // A seek out of the repeated block ends the repeat.
  await click(panel().getByRole('button', { name: 'Куплет' }));
  await until('the seek back', (s) => s.position < 4);
  assert.equal(await repeat.getAttribute('aria-pressed'), 'false');
  await click(playButton());
  await until('paused', (s) => !s.playing);

  assert.equal(await page.getByRole('alert').filter({ hasText: 'MIDI / MIXLOFT' }).count(), 0, 'no problem shown for the plan');
  await screenshot(t, page, 'editor-transport');
  assert.deepEqual(b.pageErrors, []);
});

test('the keyboard drives the same actions', async (t) => {
  await until('the loaded song', (s) => Math.abs(s.duration - 6) < 0.01);
  await page.waitForFunction(() => !document.querySelector('[data-transport-play]')?.disabled);
  await blur();

  // Home while playing plays on from the start: within the time since the key plus half a second, and
  // before where it was, however late a status is read on a loaded machine.
  await page.keyboard.press('Space');
  const before = (await until('playing', (s) => s.playing && s.position > 2)).position;
  const pressed = Date.now();
  await page.keyboard.press('Home');
  await until('back at the start', (s) => s.playing && s.position < Math.min(before, (Date.now() - pressed) / 1000 + 0.5));
  await page.keyboard.press('Space');
  await until('paused', (s) => !s.playing);

  await click(panel().getByRole('button', { name: 'Припев' }));
  await until('the seek', (s) => Math.abs(s.position - 4) < 0.01);
  await blur();
  await page.keyboard.press('KeyL');
  await until('the block repeat playing', (s) => s.playing && s.position >= 4);
  assert.equal(await panel().getByRole('button', { name: 'Повтор текущего блока' }).getAttribute('aria-pressed'), 'true');
  // Paused inside the repeated block, where the position stays until a key moves it.
  await page.keyboard.press('Space');
  await until('paused', (s) => !s.playing);
  await page.keyboard.press('KeyL');
  await page.waitForFunction(() => document.querySelector('[aria-pressed="true"][title^="Повтор"]') === null);
  await page.keyboard.press('Shift+Home');
  await until('the block start', (s) => Math.abs(s.position - 4) < 0.01);

  // Typing a space into the song's title never plays.
  await page.getByRole('textbox', { name: 'Название трека' }).press('Space');
  await page.waitForTimeout(300);
  assert.equal((await status()).playing, false);
  await blur();

  // The next song has a stem that is nowhere: the notice names it and nothing of that song loads.
  await page.keyboard.press('ArrowRight');
  assert.equal(await title(), 'Без файла');
  const notice = page.locator('.audio-notice');
  await notice.waitFor();
  assert.match(await notice.textContent(), /Аудиофайл не найден — Без файла.*lost\.wav/);
  assert.doesNotMatch(await notice.textContent(), /drums\.wav/);
  await until('the song unloaded', (s) => s.duration === 0);
  await screenshot(t, page, 'missing-stem-notice');

  // A song without audio plays its click track.
  await page.keyboard.press('ArrowRight');
  assert.equal(await title(), 'Только клик');
  await page.waitForFunction(() => !document.querySelector('[data-transport-play]')?.disabled);
  await page.keyboard.press('Space');
  await until('the click track playing', (s) => s.playing && s.duration === 16);
  await page.keyboard.press('ArrowLeft');
  assert.equal(await title(), 'Без файла');
  await until('stopped by the song change', (s) => !s.playing);
  assert.deepEqual(b.pageErrors, []);
});

test('the interface size zooms the page in a browser', async () => {
  await b.start({ [PROJECT_KEY]: JSON.stringify(storedProject()), 'gigwarden.uiScale': 'large' });
  await page.getByRole('textbox', { name: 'Название трека' }).waitFor();
  const root = await page.evaluate(() => ({
    zoom: document.documentElement.style.zoom,
    extent: document.documentElement.style.getPropertyValue('--ui-scale-extent'),
    fallback: document.documentElement.dataset.uiScaleFallback,
  }));
  assert.deepEqual(root, { zoom: '1.15', extent: `${100 / 1.15}%`, fallback: 'true' });
});
