// The pedalboard, the preset library and the MIDI controllers in the browser (run under
// tests/jack/with-jack-server beside the MIDI peer GW_MIDI_PEER, with the stand-in companion
// GW_COMPANION_STANDIN that the program launches itself): a button is learned from the peer's
// messages and then switches a slot of a bank the companion holds; presets chosen in the picker
// reach the peer's MIDI input; a MIDI device set up in the settings is tested on the peer's port; on
// stage, the engine's set list opens a pedalboard song on its bank slot, and a slot chosen while the
// engine holds the song switches the bank bound to it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFile, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PROJECT_KEY, openBrowser, project, screenshot, stageStateWord } from './browser.mjs';
import { sleep, startMidiPeer, until as waitUntil } from './support.mjs';

const AUDIO_KEY = 'tennowick-audio-settings-v1';
const CONTROLLERS_KEY = 'tennowick-midi-controllers-v1';

const until = (what, check, timeoutMs = 15_000) => waitUntil(what, check, timeoutMs);

// Picks a port as a musician does: a listing that a held-up JACK server answered late or not at all leaves
// the port out, so "Обновить" lists the ports again (a few times, each wait longer than the program's 10 s
// limit for one listing).
async function pickPort(section, select, port) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      await select.selectOption(port, { timeout: 12_000 });
      return;
    } catch (error) {
      if (attempt === 3) throw error;
      await section.getByRole('button', { name: 'Обновить', exact: true }).click();
    }
  }
}

let b;
let page;
let peer;
let home;
let requestLog;
let pidFile;

const freePort = () =>
  new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });

async function companionRequests() {
  return (await readFile(requestLog, 'utf8').catch(() => '')).split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
}

before(async () => {
  const program = process.env.GW_COMPANION_STANDIN;
  if (!program) throw new Error('GW_COMPANION_STANDIN names the stand-in companion program');
  peer = startMidiPeer();
  const ready = (await peer.next()).split(' ');
  assert.equal(ready[0], 'ready');
  [peer.input, peer.output] = ready.slice(1);

  home = await mkdtemp(join(tmpdir(), 'gw-pedalboard-'));
  const folder = join(home, 'local', 'Programs', 'Gigwarden Mixloft');
  await mkdir(folder, { recursive: true });
  await copyFile(program, join(folder, 'Gigwarden Mixloft.exe'));
  requestLog = join(home, 'requests.log');
  pidFile = join(home, 'companion.pid');
  const port = await freePort();
  await writeFile(join(folder, 'companion.json'), JSON.stringify({ port, requestLog, pidFile, lifetimeSeconds: 300 }));
  b = await openBrowser({
    env: {
      GW_TEST_COMPANION_PORT: String(port),
      LOCALAPPDATA: join(home, 'local'),
      GIGWARDEN_MIXLOFT_PATH: undefined,
      GIGWARDEN_AB_HOST_PATH: undefined,
      ProgramFiles: undefined,
    },
  });
  page = b.page;
});

after(async () => {
  peer?.child.stdin.end();
  // Only the companion this test started, by its id.
  const pid = Number((await readFile(pidFile, 'utf8').catch(() => '')).trim());
  if (pid) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      /* already gone */
    }
  }
  if (b) assert.equal(await b.close(), 0, 'the bridge stops cleanly');
  await rm(home, { recursive: true, force: true });
});

// A MIDI amp on the peer (direct, programs counted from 1) and a rack of the stand-in companion.
function board() {
  const stored = project([['Сет', ['Песня']]]);
  stored.presetDestinations = [
    { id: 'amp', name: 'Усилитель', enabled: true, kind: 'midi', portName: peer.input, channel: 1, pcDisplayBase: 1, deviceProfile: 'generic', mixoBridgeTargetId: '' },
    { id: 'rack', name: 'Стойка', enabled: true, kind: 'mixloft', mixoTargetId: 'guitar' },
  ];
  stored.presetGroups = [
    { id: 'g-amp', name: 'Усилитель', targetId: 'amp' },
    { id: 'g-amp-solo', name: 'Соло', targetId: 'amp', parentId: 'g-amp' },
    { id: 'g-rack', name: 'Плагины', targetId: 'rack' },
  ];
  stored.presets = [
    { id: 'p-clean', name: 'Clean', program: 5, group: 'g-amp', note: 'чистый' },
    { id: 'p-lead', name: 'Lead', program: 8, group: 'g-amp-solo' },
    { id: 'r-crunch', name: 'Crunch', program: 3, group: 'g-rack' },
    { id: 'r-solo', name: 'Solo', program: 7, group: 'g-rack' },
  ];
  stored.effectGroups = [{ id: 'eg-amp', name: 'Эффекты', targetId: 'amp' }];
  stored.effects = [{ id: 'fx-delay', name: 'Delay', cc: 30, group: 'eg-amp' }];
  stored.pedalboardBanks = [{ id: 'bank-a', name: 'Концерт', presetIds: ['r-crunch', 'r-solo', 'p-clean', null] }];
  stored.padMods = ['fx-delay'];
  return stored;
}

test('a learned button switches a slot of the bank the companion holds; picked presets reach the MIDI device', async (t) => {
  assert.deepEqual(await b.server.invoke('midi_sync_ports', { portNames: [peer.input] }), {
    ok: [{ portName: peer.input, connected: true, error: null }],
  });
  await b.start({
    [PROJECT_KEY]: JSON.stringify(board()),
    [AUDIO_KEY]: JSON.stringify({ mixloftEnabled: true, preloadPedalboardBanks: true }),
  });

  // Learning on the peer's port: its foot switch sends CC 20 down and up.
  await page.getByRole('button', { name: 'Настройки' }).click();
  const settings = page.getByRole('dialog', { name: 'Настройки' });
  await settings.getByRole('navigation', { name: 'Разделы настроек' }).getByRole('button', { name: 'Педали и кнопки' }).click();
  // The other sections stay in the page, hidden; what is looked for is the pedals section's.
  const pedals = settings.getByRole('region', { name: 'Педали и кнопки' });
  await pedals.getByRole('button', { name: 'Добавить первый контроллер' }).click();
  await pickPort(pedals, pedals.getByRole('combobox', { name: 'MIDI-вход' }), peer.output);
  await pedals.getByText('подключено').waitFor();
  await pedals.getByRole('combobox', { name: 'Действие' }).selectOption('slot-2');
  await pedals.getByRole('button', { name: 'Назначить' }).click();
  await pedals.getByText('Нажмите кнопку на контроллере…').waitFor();
  // A busy machine may make the JACK server skip a cycle of the peer; a musician presses again.
  const bound = pedals.getByText('CC 20 — ch 1', { exact: true });
  for (let attempt = 0; ; attempt += 1) {
    assert.equal(await peer.ask('play 200 B0147F;B01400'), 'played');
    if (await bound.waitFor({ timeout: 3000 }).then(() => true, () => false)) break;
    assert.ok(attempt < 3, 'the button was learned');
  }
  await pedals.getByText('Нажмите кнопку на контроллере…').waitFor({ state: 'detached' });
  await settings.getByText(`${peer.output} — CC 20 — ch 1 — value 0`).waitFor();
  await screenshot(t, page, 'controllers-learned');
  const controllers = JSON.parse(await b.stored(CONTROLLERS_KEY));
  assert.equal(controllers[0].portName, peer.output);
  assert.deepEqual(controllers[0].mappings[0], {
    id: controllers[0].mappings[0].id,
    action: 'slot-2',
    trigger: 'press',
    binding: { messageType: 'cc', channel: 1, number: 20 },
    supportsRelease: true,
  });
  await settings.getByRole('button', { name: 'Готово' }).click();

  // The library shows both trees.
  await page.getByRole('button', { name: 'Библиотека' }).click();
  const library = page.getByRole('dialog', { name: 'Библиотека' });
  await library.getByRole('button', { name: 'Развернуть группу: Плагины' }).click();
  await library.getByRole('textbox', { name: 'Название пресета' }).first().waitFor();
  await screenshot(t, page, 'library-presets');
  await library.getByRole('button', { name: 'Готово' }).click();

  // The bank goes to the companion; the learned button switches its slot B there.
  await page.getByRole('button', { name: 'Педалборд' }).click();
  // An empty list is no load yet.
  const loads = await until('the bank load', async () => {
    const sent = (await companionRequests()).filter((r) => r.command === 'loadBank');
    return sent.length > 0 && sent;
  });
  assert.deepEqual(
    loads.at(-1).slots.map((s) => [s.slot, s.targetId, s.program]),
    [
      [0, 'guitar', 3],
      [1, 'guitar', 7],
    ],
  );
  assert.match(loads.at(-1).bankId, /^bank-a:0:r-crunch:guitar:3\|1:r-solo:guitar:7:unsupported=2:unavailable=$/);
  const slotB = page.getByRole('button', { name: 'Слот B: Solo' });
  await until('slot B enabled', () => slotB.isEnabled()).catch(async (error) => {
    const bank = page.locator('.pb-bank-status');
    const loadsNow = (await companionRequests()).filter((r) => r.command === 'loadBank').length;
    throw new Error(`${error.message}: bank ${await bank.getAttribute('data-status')} "${await bank.textContent()}", ${loadsNow} loads`);
  });
  assert.equal(await peer.ask('play 0 B0147F'), 'played');
  await until('slot B activated', async () => (await companionRequests()).some((r) => r.command === 'activateBankSlot' && r.slot === 1));
  await until('slot B shown active', async () => (await slotB.getAttribute('aria-pressed')) === 'true');
  await screenshot(t, page, 'pedalboard-banks');

  // Slot C is played directly on the MIDI amp: program 5 goes out as wire program 4.
  const before = (await peer.received()).length;
  await page.getByRole('button', { name: 'Слот C: Clean' }).click();
  await until('the program change of slot C', async () => (await peer.received()).slice(before).includes('C004'));

  // Classic layout: a preset picked from the picker, then played from its station.
  await page.getByRole('button', { name: 'Классический' }).click();
  await page.getByRole('button', { name: 'Правка' }).click();
  await page.getByRole('button', { name: 'Добавить пресет' }).click();
  const picker = page.getByRole('dialog', { name: 'Выбрать пресет' });
  await picker.getByRole('searchbox', { name: 'Поиск пресета…' }).fill('pc8');
  await picker.getByRole('button', { name: /Lead/ }).first().waitFor();
  await screenshot(t, page, 'preset-picker');
  await picker.getByRole('button', { name: /^PC8 Lead/ }).click();
  await page.getByRole('button', { name: 'Правка' }).click();
  const mark = (await peer.received()).length;
  await page.getByRole('button', { name: /Lead/ }).first().click();
  await until('the program change of the picked preset', async () => (await peer.received()).slice(mark).includes('C007'));
  await screenshot(t, page, 'pedalboard-classic');
  // The project is saved a moment after a change.
  await until('the pad stored', async () => JSON.stringify(JSON.parse(await b.stored(PROJECT_KEY)).pad) === '["p-lead"]');
  assert.deepEqual(b.pageErrors, []);
});

test('a MIDI device added in the settings is tested on its port and kept in the project', async (t) => {
  await b.start({ [PROJECT_KEY]: JSON.stringify(project([['Сет', ['Песня']]])) });
  await page.getByRole('button', { name: 'Настройки' }).waitFor();
  await page.keyboard.press('Control+Comma');
  const settings = page.getByRole('dialog', { name: 'Настройки' });
  const devices = settings.getByRole('region', { name: 'Устройства' });
  await devices.getByRole('button', { name: 'Добавить устройство' }).click();
  const card = devices.locator('.dev-card').last();
  await pickPort(devices, card.getByRole('combobox', { name: 'MIDI-порт' }), peer.input);
  await card.getByRole('button', { name: 'Сохранить устройство' }).click();
  const saved = devices.getByRole('article', { name: peer.input });
  // Programs are shown from 1 on this device: 8 goes out as wire program 7.
  await saved.getByRole('spinbutton', { name: 'Пресет для проверки' }).fill('8');
  const mark = (await peer.received()).length;
  await saved.getByRole('button', { name: 'Проверить' }).click();
  await saved.getByText('Команда отправлена. Пресет переключился?').waitFor();
  await until('the test program on the port', async () => (await peer.received()).slice(mark).includes('C007'));
  await saved.getByRole('button', { name: 'Да, переключился' }).click();
  await saved.getByText('Отлично, переключение проверено.').waitFor();
  await screenshot(t, page, 'settings-device-tested');
  await settings.getByRole('button', { name: 'Готово' }).click();
  await until('the device stored', async () => {
    const stored = JSON.parse((await b.stored(PROJECT_KEY)) ?? '{}');
    return stored.presetDestinations?.some((d) => d.kind === 'midi' && d.portName === peer.input && d.enabled);
  });
  assert.deepEqual(b.pageErrors, []);
});

test('a cue added with the M key while the song plays lands on the beat, on the strip and in the script', async (t) => {
  const stored = project([['Сет', ['Сигналы']]]);
  stored.presetDestinations = [{ id: 'amp', name: 'Усилитель', enabled: true, kind: 'midi', portName: peer.input, channel: 1, deviceProfile: 'generic' }];
  Object.assign(stored.tracks.t1, {
    presetControlMode: 'midi-script',
    // 8 s, then 12 s, at 120 in 4/4: the beat is half a second.
    blocks: [
      { id: 'intro', name: 'Вступление', bars: 4, bpm: 120, sig: [4, 4], presetId: null, overrides: {}, mutedStemIds: [] },
      { id: 'verse', name: 'Куплет', bars: 6, bpm: 120, sig: [4, 4], presetId: null, overrides: {}, mutedStemIds: [] },
    ],
    midiCues: [{ id: 'load', name: 'Старт', destinationId: 'amp', trigger: 'load', behavior: 'state', messages: [{ kind: 'pc', program: 2 }] }],
  });
  await b.start({
    [PROJECT_KEY]: JSON.stringify(stored),
    [AUDIO_KEY]: JSON.stringify({
      outputs: [{ id: 'output-1', name: 'Зал', device: 'JACK::system', mode: 'stereo', channels: [0, 1] }],
      metroOutputId: 'output-1',
      mixloftEnabled: false,
    }),
    'tennowick-playback-settings-v1': JSON.stringify({ snapToBeats: true }),
  });
  const editor = page.getByRole('region', { name: 'Сценарий процессоров' });
  await editor.waitFor();
  await editor.getByText('1 событие').waitFor();

  await page.waitForFunction(() => !document.querySelector('[data-transport-play]')?.disabled);
  await page.locator('[data-transport-play]').click();
  await until('playback', async () => (await b.server.invoke('audio_status', {})).ok.position > 1.2);
  await page.locator('body').click({ position: { x: 5, y: 5 } }).catch(() => {});
  await page.keyboard.press('m');
  const { position } = (await b.server.invoke('audio_status', {})).ok;
  await editor.getByText('2 события').waitFor();
  await page.locator('[data-transport-play]').click();

  const cues = await until('the stored cue', async () => {
    const list = JSON.parse(await b.stored(PROJECT_KEY)).tracks.t1.midiCues;
    return list.length === 2 ? list : null;
  });
  const added = cues[1];
  assert.equal(added.trigger, 'timeline');
  assert.equal(added.destinationId, 'amp');
  assert.ok(Math.abs(added.atSec * 2 - Math.round(added.atSec * 2)) < 1e-9, `${added.atSec} s is on a beat`);
  assert.ok(Math.abs(added.atSec - position) <= 0.75, `${added.atSec} s is near the playhead at ${position} s`);
  const time = `00:${added.atSec.toFixed(3).padStart(6, '0')}`;
  await editor.locator(`.midi-cue-marker[data-cue="${added.id}"]`).waitFor();
  await editor.getByText(time).first().waitFor();
  await editor.locator('.midi-cue-head').evaluate((el) => el.scrollIntoView({ block: 'start' }));
  await screenshot(t, page, 'cue-editor');

  await editor.getByRole('tab', { name: 'Текстовые команды' }).click();
  const script = await editor.getByRole('textbox', { name: 'Командный сценарий' }).inputValue();
  assert.match(script, new RegExp(`^\\[midi@${time.replace('.', '\\.')}: PC0\\] // `, 'm'));
  assert.deepEqual(b.pageErrors, []);
});

test('on stage the engine opens the song on its bank slot, and a slot chosen then switches the bank loaded for it', async (t) => {
  const setlists = [];
  page.on('websocket', (ws) =>
    ws.on('framesent', ({ payload }) => {
      try {
        const message = JSON.parse(String(payload));
        if (message.cmd === 'audio_setlist') setlists.push(message.args);
      } catch {
        // not a command
      }
    }),
  );
  const stored = board();
  Object.assign(stored.tracks.t1, { presetControlMode: 'pedalboard', pedalboardStartBankId: 'bank-a' });
  stored.tracks.t1.blocks[0].presetId = 'r-crunch';
  await b.start({
    [PROJECT_KEY]: JSON.stringify(stored),
    [AUDIO_KEY]: JSON.stringify({
      outputs: [{ id: 'output-1', name: 'Зал', device: 'JACK::system', mode: 'stereo', channels: [0, 1] }],
      metroOutputId: 'output-1',
      mixloftEnabled: true,
      preloadPedalboardBanks: true,
    }),
  });
  const opening = (await companionRequests()).length;
  await page.getByRole('button', { name: 'Выступление' }).click();
  const view = page.getByRole('region', { name: 'Выступление' });
  await view.waitFor();
  // The song without backing is held by the engine as its click.
  await until('the engine holding the song', async () => (await b.server.invoke('audio_status', {})).ok.track_id === 't1');
  await until('the song ready', async () => {
    const state = await stageStateWord(view);
    return state !== '' && !state.includes('загрузка');
  });

  // The set list handed to the engine opens the song with one block: its first preset, and the
  // start bank for the companion to hold with that preset's slot.
  const key = /^bank-a:0:r-crunch:guitar:3\|1:r-solo:guitar:7:unsupported=2:unavailable=$/;
  const [song] = (await until('the set list handed to the engine', async () => setlists.at(-1))).songs;
  assert.equal(song.presets.length, 1);
  const [oneShot] = song.presets;
  assert.equal(oneShot.oneShot, true);
  assert.deepEqual(oneShot.route, { kind: 'mixloft', targetId: 'guitar', program: 3, ccs: [] });
  assert.match(oneShot.bank.id, key);
  assert.deepEqual(
    oneShot.bank.slots.map((s) => [s.slot, s.targetId, s.program]),
    [
      [0, 'guitar', 3],
      [1, 'guitar', 7],
    ],
  );
  assert.equal(oneShot.bank.initialSlot, 0);
  // The engine, not the board, switches the companion to that slot.
  await until('the opening slot switched by the engine', async () =>
    (await companionRequests()).slice(opening).some((r) => r.command === 'activateBankSlot' && r.slot === 0 && key.test(r.bankId)),
  );
  const slotB = view.locator('.pf-slot', { hasText: 'Solo' });
  await until('slot B enabled', () => slotB.isEnabled()).catch(async (error) => {
    const board = await view.locator('.pf-board').innerHTML().catch(() => 'no board');
    const requests = (await companionRequests()).slice(-4).map((r) => JSON.stringify(r)).join('\n');
    throw new Error(`${error.message}: ${board}\n${requests}\n${await view.locator('.pf-readout-label').textContent()}`);
  });
  const mark = (await companionRequests()).length;
  await slotB.click();
  const switched = await until('slot B switched in the companion', async () =>
    (await companionRequests()).slice(mark).find((r) => r.command === 'activateBankSlot' && r.slot === 1),
  );
  // Bound to the stage's bank, not to whatever the companion holds.
  assert.match(switched.bankId, /^bank-a:0:r-crunch:guitar:3\|1:r-solo:guitar:7:unsupported=2:unavailable=$/);
  await until('slot B shown active', async () => (await slotB.getAttribute('aria-pressed')) === 'true');
  assert.equal((await b.server.invoke('audio_status', {})).ok.track_id, 't1');
  assert.doesNotMatch(await view.locator('.pf-readout-label, .pf-state, .pf-problem-text').allTextContents().then((texts) => texts.join(' ')), /MIDI:/);
  await screenshot(t, page, 'stage-pedalboard-bound');
  assert.deepEqual(b.pageErrors, []);
});
