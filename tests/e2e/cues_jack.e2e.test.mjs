// A song's MIDI cues end to end (run under tests/jack/with-jack-server beside the MIDI peer GW_MIDI_PEER):
// the song plays in the editor, where the front end sends its cues along the engine's position, and on
// stage, where the engine's MIDI timeline fires them, and a song's block presets play through the
// engine's preset timeline; the peer's JACK MIDI input receives each cue's bytes once, near its song
// second. Song seconds are put on the wall clock from the engine's own status.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PROJECT_KEY, openBrowser, project, screenshot, stageStateWord } from './browser.mjs';
import { sleep, startMidiPeer } from './support.mjs';

let b;
let page;
let peer;

before(async () => {
  peer = startMidiPeer();
  // A port closed or reopened by a synchronisation is reset first (sustain and notes off on every
  // channel): no cue, so left out.
  const received = peer.received;
  peer.received = async () => (await received()).filter((m) => !/^B[0-9A-F](40|7B)00$/.test(m));
  const ready = (await peer.next()).split(' ');
  assert.equal(ready[0], 'ready');
  peer.input = ready[1];
  b = await openBrowser();
  page = b.page;
});

after(async () => {
  peer?.child.stdin.end();
  if (b) assert.equal(await b.close(), 0, 'the bridge stops cleanly');
});

const engine = async () => (await b.server.invoke('audio_status', {})).ok;

// Channel 2 on the wire is 1: control changes B1, program changes C1.
const LOAD = 'B1010B';
const PLAY = 'B10216';
const AT_1 = 'B10321';
const AT_2_5 = 'C12C';
const BLOCK_2 = 'B10537';
const PULSE_3 = 'B10642';

function cueSong() {
  const stored = project([['Сет', ['Сигналы', 'Пресеты']]]);
  stored.presetDestinations = [{ id: 'peer', name: 'Пульт', enabled: true, kind: 'midi', portName: peer.input, channel: 2 }];
  // The second song switches sounds per block: preset 5, then preset 7 with the drive on.
  stored.presetGroups = [{ id: 'g', name: 'Пульт', targetId: 'peer' }];
  stored.presets = [
    { id: 'p5', name: 'Чистый', program: 5, group: 'g' },
    { id: 'p7', name: 'Перегруз', program: 7, group: 'g' },
  ];
  stored.effectGroups = [{ id: 'e', name: 'Модификации', targetId: 'peer' }];
  stored.effects = [{ id: 'drive', name: 'Drive', cc: 20, group: 'e' }];
  Object.assign(stored.tracks.t2, {
    presetControlMode: 'automatic',
    blocks: [
      { id: 'a', name: 'Тихо', bars: 2, bpm: 120, sig: [4, 4], presetId: 'p5', overrides: {}, mutedStemIds: [] },
      { id: 'b', name: 'Громко', bars: 6, bpm: 120, sig: [4, 4], presetId: 'p7', overrides: { drive: true }, mutedStemIds: [] },
    ],
  });
  const cue = (id, trigger, messages, extra = {}) => ({ id, name: id, destinationId: 'peer', trigger, behavior: 'state', messages, ...extra });
  const cc = (controller, value) => ({ kind: 'cc', controller, value });
  Object.assign(stored.tracks.t1, {
    presetControlMode: 'midi-script',
    // 4 s, then 12 s at 120 in 4/4.
    blocks: [
      { id: 'intro', name: 'Вступление', bars: 2, bpm: 120, sig: [4, 4], presetId: null, overrides: {}, mutedStemIds: [] },
      { id: 'verse', name: 'Куплет', bars: 6, bpm: 120, sig: [4, 4], presetId: null, overrides: {}, mutedStemIds: [] },
    ],
    midiCues: [
      cue('load', 'load', [cc(1, 11)]),
      cue('play', 'play', [cc(2, 22)]),
      cue('at1', 'timeline', [cc(3, 33)], { atSec: 1 }),
      cue('at25', 'timeline', [{ kind: 'pc', program: 44 }], { atSec: 2.5 }),
      cue('verse', 'block', [cc(5, 55)], { blockId: 'verse' }),
      cue('pulse', 'timeline', [cc(6, 66)], { atSec: 3, behavior: 'pulse' }),
      cue('gone', 'block', [cc(7, 77)], { blockId: 'deleted' }),
      // A cue whose stored trigger was unreadable has no time and never fires.
      { id: 'odd', name: '', destinationId: 'peer', trigger: 'sometime', messages: [cc(8, 88)] },
    ],
  });
  return stored;
}

/**
 * Watches the peer and the engine until `count` messages arrived after `from`: each message with its
 * arrival on the wall clock, and the wall time at which the engine's song second 0 passed. With `playing`
 * false nothing is to play, and the messages alone end the watch.
 */
async function watch(from, count, timeoutMs = 15_000, { playing = true } = {}) {
  const arrivals = [];
  let zero = null;
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const before = Date.now();
    const s = await engine();
    const after = Date.now();
    if (s.playing && s.position > 0.05 && zero === null) zero = (before + after) / 2 - (s.position * 1000) / s.playback_rate;
    const got = await peer.received();
    const now = Date.now();
    for (const m of got.slice(from + arrivals.length)) arrivals.push({ bytes: m, at: now });
    if (arrivals.length >= count && (zero !== null || !playing)) break;
    await sleep(10);
  }
  return { arrivals, zero };
}

// Ready once the song is loaded and its timelines handed over.
async function ready(view) {
  for (const end = Date.now() + 10_000; ; ) {
    const state = await stageStateWord(view);
    if (state === 'пауза') break;
    if (Date.now() > end) assert.fail(`the stage never got ready: ${state}`);
    await sleep(50);
  }
  await sleep(300);
}

// Each cue arrives once, no earlier than its second less a poll's slack and not much later: the
// front end follows the position every 75 ms and the engine's timeline every 2 ms.
function assertOnTime(t, { arrivals, zero }, expected) {
  assert.notEqual(zero, null, 'the engine played');
  t.diagnostic(`arrivals after song second 0: ${arrivals.map((a) => `${a.bytes}@${((a.at - zero) / 1000).toFixed(3)}`).join(' ')}`);
  assert.deepEqual(arrivals.map((a) => a.bytes), expected.map(([bytes]) => bytes));
  for (const [i, [bytes, second]] of expected.entries()) {
    if (second === null) continue;
    const late = (arrivals[i].at - zero) / 1000 - second;
    assert.ok(late > -0.15 && late < 0.6, `${bytes} due at ${second} s arrived ${late.toFixed(3)} s off`);
  }
}

test('a song with cues plays in the editor and on stage; the MIDI device gets each cue on time', async (t) => {
  // The program's MIDI output is open before the page loads, so the load cue has somewhere to go.
  assert.deepEqual(await b.server.invoke('midi_sync_ports', { portNames: [peer.input] }), {
    ok: [{ portName: peer.input, connected: true, error: null }],
  });
  await b.start({
    [PROJECT_KEY]: JSON.stringify(cueSong()),
    'tennowick-audio-settings-v1': JSON.stringify({
      outputs: [{ id: 'output-1', name: 'Зал', device: 'JACK::system', mode: 'stereo', channels: [0, 1] }],
      metroOutputId: 'output-1',
      mixloftEnabled: false,
    }),
  });
  await page.getByRole('textbox', { name: 'Название трека' }).waitFor();

  // Editor: the song's load cue on selection.
  const loaded = await watch(0, 1, 10_000, { playing: false });
  assert.deepEqual(loaded.arrivals.map((a) => a.bytes), [LOAD]);

  // Play: the state at 0 s (load and play cues), then each timeline cue as the position passes it; the
  // block cue at its block's start; the pulse at its second. The untimed and orphaned cues never come.
  await page.waitForFunction(() => !document.querySelector('[data-transport-play]')?.disabled);
  await page.locator('[data-transport-play]').click();
  const editor = await watch(1, 6);
  await sleep(500);
  assertOnTime(t, editor, [[LOAD, null], [PLAY, null], [AT_1, 1], [AT_2_5, 2.5], [PULSE_3, 3], [BLOCK_2, 4]]);
  assert.equal((await peer.received()).length, 7, 'nothing more arrived');
  await screenshot(t, page, 'cues-editor-playing');
  await page.locator('[data-transport-play]').click();
  for (const end = Date.now() + 5000; (await engine()).playing && Date.now() < end; ) await sleep(50);

  // Stage: the load cue from the front end; on play the engine's timeline sends the play cue and the
  // timeline cues at their seconds.
  const before = (await peer.received()).length;
  await page.getByRole('button', { name: 'Выступление' }).click();
  const view = page.getByRole('region', { name: 'Выступление' });
  await view.waitFor();
  const opened = await watch(before, 1, 10_000, { playing: false });
  assert.deepEqual(opened.arrivals.map((a) => a.bytes), [LOAD]);
  await ready(view);
  await page.keyboard.press('Space');
  const stage = await watch(before + 1, 5);
  await sleep(500);
  assertOnTime(t, stage, [[PLAY, 0], [AT_1, 1], [AT_2_5, 2.5], [PULSE_3, 3], [BLOCK_2, 4]]);
  assert.equal((await peer.received()).length, before + 6, 'nothing more arrived');
  await screenshot(t, page, 'cues-stage-playing');

  // The next song's block presets go to the engine's preset timeline: the first block's program once
  // the song is in place, the second block's program and control change at its start.
  await page.keyboard.press('Space');
  for (const end = Date.now() + 5000; (await engine()).playing && Date.now() < end; ) await sleep(50);
  const presetsFrom = (await peer.received()).length;
  await page.keyboard.press('ArrowRight');
  await view.getByRole('heading', { level: 1, name: 'Пресеты' }).waitFor();
  await ready(view);
  await page.keyboard.press('Space');
  const presets = await watch(presetsFrom, 3);
  await sleep(500);
  assertOnTime(t, presets, [['C104', null], ['C106', 4], ['B1147F', 4]]);
  assert.equal((await peer.received()).length, presetsFrom + 3, 'nothing more arrived');

  await view.getByRole('button', { name: 'Выход' }).click();
  await view.waitFor({ state: 'detached' });

  // Back in the editor, where it was paused past the block cue, the engine's timeline has ended with the
  // stage: playing on restores the state there once, from the page, and the engine adds no play cue.
  for (const end = Date.now() + 5000; (await engine()).playing && Date.now() < end; ) await sleep(50);
  const back = (await peer.received()).length;
  await page.locator('[data-transport-play]').click();
  for (const end = Date.now() + 10_000; ; ) {
    const s = await engine();
    if (s.playing && s.position > 6) break;
    if (Date.now() > end) assert.fail(`the editor never played on: ${JSON.stringify(s)}`);
    await sleep(50);
  }
  await page.locator('[data-transport-play]').click();
  await sleep(300);
  assert.deepEqual((await peer.received()).slice(back), [LOAD, PLAY, AT_1, AT_2_5, BLOCK_2]);
  assert.deepEqual(b.pageErrors, []);
});
