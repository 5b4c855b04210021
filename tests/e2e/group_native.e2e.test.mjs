// A band of three on a LAN of the test's own (tests/lan/netns-run -n 3), each machine with its own JACK
// dummy server, `gigwarden --serve`, chromium on its page (group_machine.mjs) and a capture client as its
// output device (gw_first_frame, $GW_FIRST_FRAME) that notes the first sounding frame on the machine's
// monotonic clock, which every namespace shares. The group is made from the panel; its set list moves on
// by itself, so each stage hands the group's queue to its engine: the master's play starts the three
// engines at one instant and, after the break, the engines start the next song together, not the pages.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import { PROJECT_KEY, project } from './browser.mjs';
import { confirmed, joinByCode } from './group_band.mjs';
import { until } from './support.mjs';

const NAMES = ['Бас', 'Клавиши', 'Барабаны'];
const TITLES = ['Первая песня', 'Вторая песня'];
// Songs of 4 s (two bars at 120 bpm) with 4 s of audio; 3 s of silence between them.
const BREAK_SECONDS = 3;
const OUTPUT = JSON.stringify({
  outputs: [{ id: 'output-1', name: 'Зал', device: 'JACK::gw-first-frame', mode: 'stereo', channels: [0, 1] }],
  metroOutputId: 'output-1',
  defaultStemOutputId: 'output-1',
});

// Runs on each machine under its JACK server: the capture client and the page driver side by side. A line
// "ARM" goes to the capture client, every other line to the driver; the client's lines come back as
// {"heard": line}.
const MACHINE = `
const { spawn } = require('node:child_process');
const { createInterface } = require('node:readline');
const ff = spawn(process.env.GW_FIRST_FRAME, ['--name', 'gw-first-frame'], { stdio: ['pipe', 'pipe', 'inherit'] });
createInterface({ input: ff.stdout }).on('line', (l) => process.stdout.write(JSON.stringify({ heard: l }) + '\\n'));
const page = spawn(process.execPath, [process.argv[1]], { stdio: ['pipe', 'inherit', 'inherit'] });
createInterface({ input: process.stdin })
  .on('line', (l) => (l === 'ARM' ? ff.stdin.write('ARM\\n') : page.stdin.write(l + '\\n')))
  .on('close', () => { page.stdin.end(); page.once('exit', () => ff.stdin.end()); });
`;

function startMachine(ns) {
  const withJack = new URL('../jack/with-jack-server', import.meta.url).pathname;
  const driver = new URL('./group_machine.mjs', import.meta.url).pathname;
  const child = spawn('ip', ['netns', 'exec', ns, withJack, '--', process.execPath, '-e', MACHINE, driver], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const replies = new Map();
  const heard = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    let value;
    try {
      value = JSON.parse(line);
    } catch {
      return; // the JACK server's own lines
    }
    if (typeof value.heard === 'string') {
      const [word, usecs, , arm] = value.heard.split(' ');
      if (word === 'FIRST') heard.push({ ms: Number(usecs) / 1000, arm: Number(arm) });
      return;
    }
    replies.get(value.id)?.(value);
  });
  let next = 0;
  let arms = 0;
  const ask = async (request) => {
    const id = ++next;
    const reply = await new Promise((resolve) => {
      replies.set(id, resolve);
      child.stdin.write(`${JSON.stringify({ id, ...request })}\n`);
    });
    if (reply.error) throw new Error(`${ns}: ${request.op}: ${reply.error}`);
    return reply.ok;
  };
  return {
    ask,
    text: (selector) => ask({ op: 'text', selector }),
    /** The next sounding frame is noted; gives the arm's number. */
    arm() {
      child.stdin.write('ARM\n');
      return ++arms;
    },
    firstOf: (arm) => heard.find((h) => h.arm === arm)?.ms,
    async stop() {
      if (child.exitCode !== null) return;
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      await gone;
    },
  };
}

let machines = [];
let files;

before(async () => {
  assert.ok(process.env.GW_FIRST_FRAME, 'GW_FIRST_FRAME names the capture client');
  const namespaces = (process.env.GW_LAN_NAMESPACES ?? '').split(' ').filter(Boolean);
  assert.ok(namespaces.length >= 3, 'runs under tests/lan/netns-run -n 3');
  files = await mkdtemp(join(tmpdir(), 'gw-group-native-'));
  const sox = (name, freq) =>
    promisify(execFile)('sox', ['-n', '-r', '48000', '-c', '2', join(files, name), 'synth', '4', 'sine', String(freq)]);
  await Promise.all(TITLES.map((_, i) => sox(`song${i + 1}.wav`, 220 * (i + 1))));
  const stored = project([['Концерт', TITLES]]);
  for (const [i, id] of ['t1', 't2'].entries()) {
    Object.assign(stored.tracks[id], {
      hasBacking: true,
      breakAfterSec: i === 0 ? BREAK_SECONDS : 0,
      blocks: [{ id: `${id}a`, name: 'Куплет', bars: 2, bpm: 120, sig: [4, 4], presetId: null, overrides: {}, mutedStemIds: [] }],
      audioStems: [
        {
          id: `${id}s`,
          name: 'Микс',
          fileName: `song${i + 1}.wav`,
          path: join(files, `song${i + 1}.wav`),
          enabled: true,
          volume: 1,
          offsetMs: 0,
          outputId: 'output-1',
        },
      ],
    });
  }
  machines = namespaces.slice(0, 3).map(startMachine);
  const items = (name) => ({
    [PROJECT_KEY]: JSON.stringify(stored),
    'gigwarden:group-device-name': name,
    'tennowick-audio-settings-v1': OUTPUT,
  });
  await Promise.all(machines.map((m, i) => m.ask({ op: 'start', items: items(NAMES[i]) })));
});

after(async () => {
  await Promise.all(machines.map((m) => m.stop()));
  if (files) await rm(files, { recursive: true, force: true });
});

async function openPanelOnLan(m) {
  await m.ask({ op: 'clickCss', selector: '.app-topbar .group-trigger' });
  await m.ask({ op: 'clickCss', selector: '.group-dialog .group-more summary' });
  await m.ask({ op: 'click', role: 'button', name: 'Локальная сеть', exact: true });
}

const monotonicMs = () => Number(process.hrtime.bigint()) / 1e6;

/** What each stage shows, for a wait that failed. */
const stages = () =>
  Promise.all(machines.map(async (m) => [await m.text('.pf-set-count'), await m.text('.pf-state'), await m.text('.pf-status')]));

/** The three first frames of one arm: their spread in ms, printed (a loaded machine widens it). */
async function spreadOf(what, arms) {
  const firsts = await until(
    `${what}: a first frame on every machine`,
    () => {
      const all = machines.map((m, i) => m.firstOf(arms[i]));
      return all.every((v) => v !== undefined) && all;
    },
    30_000,
    stages,
  );
  const spread = Math.max(...firsts) - Math.min(...firsts);
  console.log(`${what}: first frames ${firsts.map((v) => (v - Math.min(...firsts)).toFixed(2)).join(', ')} ms; spread ${spread.toFixed(2)} ms`);
  return spread;
}

test('an auto-advancing LAN group starts its songs from the engines, together', async () => {
  const [master, ...members] = machines;
  await openPanelOnLan(master);
  await master.ask({ op: 'click', role: 'button', name: 'Создать группу' });
  await until('the group on the master', () => confirmed(master, 'Группа создана'), 30_000);
  const code = (await master.text('.group-code-value'))[0].replace(/\D/g, '');
  for (const m of members) {
    await openPanelOnLan(m);
    await joinByCode(m, code);
  }
  await until('three members on the master', async () => (await master.text('.group-member')).length === 3, 30_000);
  for (const m of machines) {
    await m.ask({ op: 'key', key: 'Escape' });
    await m.ask({ op: 'click', role: 'button', name: 'Выступление' });
  }
  await master.ask({ op: 'clickCss', selector: '.pf-group .group-trigger' });
  await until(
    'both members ready with the queue on their engines',
    async () => (await master.text('.group-member-state')).filter((s) => s.startsWith('готов')).length === 2,
    60_000,
  );
  await master.ask({ op: 'key', key: 'Escape' });

  const start = machines.map((m) => m.arm());
  await master.ask({ op: 'clickCss', selector: '.pf-play' });
  const first = await spreadOf('the first song', start);

  // The break is silence: armed in it (its middle, on the clock the captures share), each capture notes
  // the next song's first frame.
  const breakMiddle = Math.max(...machines.map((m, i) => m.firstOf(start[i]))) + (4 + BREAK_SECONDS / 2) * 1000;
  await until('the middle of the break', () => monotonicMs() >= breakMiddle, 30_000, stages);
  const next = machines.map((m) => m.arm());
  const second = await spreadOf('the next song', next);
  for (const m of machines) {
    await until('on the second song', async () => (await m.text('.pf-set-count')).join('') === '2/2', 30_000, stages);
  }
  // Loose bounds only: a start that missed the agreed instant or a wrong clock is off by the whole lead
  // (650 ms) or more, while a loaded machine has been seen to spread a first start over a few hundred ms.
  assert.ok(first < 600, `first song spread ${first} ms`);
  assert.ok(second < 600, `next song spread ${second} ms`);
});
