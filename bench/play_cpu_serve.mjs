// CPU of the whole program playing a show's song: `gigwarden --serve` with 64 distinct five-minute stems (4 per
// route) on 16 stereo routes of a JACK dummy server with 32 playback ports, from 60 s into the song, per thread
// and in total, beside a bare JACK client in a process of its own copying into the same 32 ports over the same
// window (play_cpu_bench's reference client, with the same JACK flags). The stems are FLAC files, small on disk;
// the program decodes them into its PCM cache (about 7.4 GB under the server's own folder, removed at the end).
// Figures are medians over the rounds.
//   GIGWARDEN_BIN=build/bench/gigwarden GW_PLAY_CPU_BENCH=build/bench/bench/play_cpu_bench \
//     tests/jack/with-jack-server --channels 32 -- node bench/play_cpu_serve.mjs [seconds=20] [rounds=3]
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { startServer } from '../tests/e2e/serve.mjs';

const seconds = Number(process.argv[2] ?? 20);
const rounds = Number(process.argv[3] ?? 3);
const ROUTES = 16;
const STEMS_PER_ROUTE = 4;
const SONG_SECONDS = 300;
const FROM_SECONDS = 60;
const reference = process.env.GW_PLAY_CPU_BENCH;
if (!reference) throw new Error('GW_PLAY_CPU_BENCH names play_cpu_bench (a build with GW_BUILD_BENCH), whose reference client runs beside');
const run = promisify(execFile);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Per thread "name tid": scheduler nanoseconds.
async function threadNs(pid) {
  const out = new Map();
  for (const tid of await readdir(`/proc/${pid}/task`)) {
    try {
      const dir = `/proc/${pid}/task/${tid}`;
      const [comm, schedstat] = await Promise.all([readFile(`${dir}/comm`, 'utf8'), readFile(`${dir}/schedstat`, 'utf8')]);
      out.set(`${comm.trim()} ${tid}`, BigInt(schedstat.split(' ')[0]));
    } catch {
      // the thread ended meanwhile
    }
  }
  return out;
}

// What the threads ran between two readings; a thread that ended meanwhile (a decoder of the pool) is left out.
const spent = (before, after) => [...after].reduce((a, [name, ns]) => a + ns - (before.get(name) ?? 0n), 0n);
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const files = await mkdtemp(join(tmpdir(), 'gw-play-cpu-'));
let server = null;
let client = null;
try {
  // Each stem a sine of its own pitch, quiet enough that a route's four never reach the limiter; four at a time.
  const stems = [];
  for (let k = 0; k < ROUTES * STEMS_PER_ROUTE; k++) stems.push({ k, path: join(files, `stem-${k}.flac`) });
  for (let i = 0; i < stems.length; i += 4) {
    await Promise.all(stems.slice(i, i + 4).map(({ k, path }) => run('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16',
      path, 'synth', String(SONG_SECONDS), 'sine', String(110 + 7 * k), 'vol', '0.05'])));
  }

  server = await startServer();
  const outputs = Array.from({ length: ROUTES }, (_, r) => ({ id: `route-${r}`, device: 'JACK::system', channels: [2 * r, 2 * r + 1] }));
  const init = await server.invoke('audio_init', { outputs, metroOutputId: 'route-0', force: true });
  if (!('ok' in init)) throw new Error(`audio_init: ${JSON.stringify(init)}`);
  const loadStart = Date.now();
  const load = await server.invoke('audio_load_stems', {
    stems: stems.map(({ k, path }) => ({ id: `stem-${k}`, path, enabled: true, volume: 1, outputId: `route-${Math.floor(k / STEMS_PER_ROUTE)}` })),
  });
  if (!('ok' in load)) throw new Error(`audio_load_stems: ${JSON.stringify(load)}`);
  console.log(`${stems.length} stems of ${SONG_SECONDS} s decoded in ${((Date.now() - loadStart) / 1000).toFixed(1)} s`);

  client = spawn(reference, ['--reference-client', String(2 * ROUTES)], { stdio: ['ignore', 'inherit', 'inherit'] });
  const pid = server.child.pid;
  const totals = [];
  const perThread = new Map();
  for (let round = 0; round < rounds; round++) {
    for (const cmd of ['audio_pause', 'audio_seek', 'audio_play']) {
      const answer = await server.invoke(cmd, cmd === 'audio_seek' ? { seconds: FROM_SECONDS } : {});
      if (!('ok' in answer)) throw new Error(`${cmd}: ${JSON.stringify(answer)}`);
    }
    await sleep(3000);  // past the first fill of the queues and of the pager's window
    const [a0, b0] = await Promise.all([threadNs(pid), threadNs(client.pid)]);
    const t0 = process.hrtime.bigint();
    await sleep(seconds * 1000);
    const [a1, b1] = await Promise.all([threadNs(pid), threadNs(client.pid)]);
    const wall = Number(process.hrtime.bigint() - t0) / 1e9;
    const status = (await server.invoke('audio_status', {})).ok;
    const program = (Number(spent(a0, a1)) / 1e9 / wall) * 100;
    const bare = (Number(spent(b0, b1)) / 1e9 / wall) * 100;
    totals.push({ program, bare, ratio: program / bare });
    console.log(`round ${round + 1}, from ${FROM_SECONDS} s: the program ${program.toFixed(4)} % of a core, the bare client ` +
      `${bare.toFixed(4)} %: ${(program / bare).toFixed(2)}x (playing: ${status?.playing}; load average ` +
      `${loadavg().map((l) => l.toFixed(1)).join(' ')})`);
    for (const [name, ns] of a1) {
      const us = Number(ns - (a0.get(name) ?? 0n)) / 1e3 / wall;
      if (!perThread.has(name)) perThread.set(name, []);
      perThread.get(name).push(us);
    }
  }
  console.log(`\ngigwarden --serve, JACK dummy server 48000 Hz, ${ROUTES} stereo routes, ${stems.length} distinct stems of ` +
    `${SONG_SECONDS} s, from ${FROM_SECONDS} s; ${rounds} rounds of ${seconds} s`);
  console.log(`playing costs ${median(totals.map((t) => t.ratio)).toFixed(2)}x the bare client (medians: ` +
    `${median(totals.map((t) => t.program)).toFixed(4)} % against ${median(totals.map((t) => t.bare)).toFixed(4)} % of a core)`);
  const rows = [...perThread].map(([name, v]) => [name, median(v)]).filter(([, m]) => m >= 1).sort((x, y) => y[1] - x[1]);
  for (const [name, m] of rows) console.log(`    ${name.padEnd(34)} ${m.toFixed(1).padStart(9)} us/s`);
} finally {
  if (client) client.kill();
  if (server) await server.stop();
  await rm(files, { recursive: true, force: true });
}
