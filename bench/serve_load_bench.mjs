// Many pages' worth of requests against `gigwarden --serve` while a song plays: 200 clients, each asking one
// command at a time with a pause between (as a page's polling does), a fifth of them listings (MIDI outputs
// and inputs, audio outputs and their details), the rest `audio_status` and `read_text`. Prints requests
// served, failures, p50/p99/max over all and per command, and whether the song played throughout.
// Loopback only; every loop is bounded by the run's time and each request by its own time-out.
// Run on a private JACK dummy server:
//   GIGWARDEN_BIN=build/release/gigwarden tests/jack/with-jack-server -- node bench/serve_load_bench.mjs \
//     [seconds=60] [clients=200] [pause-ms=100] [with|without listings, for the reference]
// The clients run on four worker threads, so that one JavaScript thread's own queue does not count as the
// program's answer time.
import { execFile } from 'node:child_process';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { startServer } from '../tests/e2e/serve.mjs';

const seconds = Number(process.argv[2] ?? 60);
const clients = Number(process.argv[3] ?? 200);
const pauseMs = Number(process.argv[4] ?? 100);
const withListings = (process.argv[5] ?? 'with') !== 'without';
const requestLimitMs = 30_000;
const rampMs = 2000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One turn of twenty requests per client: four listings, two reads, fourteen status polls.
const turn = [
  'midi_list_ports', 'audio_status', 'audio_status', 'read_text', 'audio_status',
  'midi_list_input_ports', 'audio_status', 'audio_status', 'audio_status', 'audio_status',
  'audio_list_outputs', 'audio_status', 'audio_status', 'read_text', 'audio_status',
  'audio_list_output_info', 'audio_status', 'audio_status', 'audio_status', 'audio_status',
];

const listings = new Set(['midi_list_ports', 'midi_list_input_ports', 'audio_list_outputs', 'audio_list_output_info']);
if (!withListings) turn.forEach((cmd, i) => { if (listings.has(cmd)) turn[i] = 'audio_status'; });

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] : NaN;
}

function figures(times) {
  const sorted = [...times].sort((a, b) => a - b);
  const ms = (v) => `${v.toFixed(1)} ms`;
  return `${sorted.length} served, p50 ${ms(percentile(sorted, 0.5))}, p99 ${ms(percentile(sorted, 0.99))}, ` +
    `max ${ms(sorted.at(-1) ?? NaN)}`;
}

async function ask(server, cmd, args) {
  const response = await fetch(server.origin + '/invoke', {
    method: 'POST',
    headers: { Authorization: `Bearer ${server.token}` },
    body: JSON.stringify({ cmd, args }),
    signal: AbortSignal.timeout(requestLimitMs),
  });
  return response.json();
}

// One worker's clients: numbers `first`, `first + step`, ... below `clients`.
async function runClients({ server, path, first, step, until }) {
  const args = { read_text: { path } };
  const times = Object.fromEntries(turn.map((cmd) => [cmd, []]));
  const failures = {};
  let notPlaying = 0;
  const mine = [];
  for (let c = first; c < clients; c += step) mine.push(c);
  await Promise.all(mine.map(async (client) => {
    // Clients start spread over two seconds, as pages open (a burst of new connections past the bridge's cap
    // on connections that have not shown the token yet has the oldest closed), each at its own place in the turn.
    await sleep((client * rampMs) / clients);
    for (let i = client; Date.now() < until; i++) {
      const cmd = turn[i % turn.length];
      const asked = performance.now();
      let reply;
      try {
        reply = await ask(server, cmd, args[cmd] ?? {});
      } catch (e) {
        reply = { error: `request failed: ${e.name} ${e.cause?.code ?? e.cause?.message ?? e.message}` };
      }
      if ('ok' in reply) {
        times[cmd].push(performance.now() - asked);
        if (cmd === 'audio_status' && !reply.ok.playing) notPlaying += 1;
      } else {
        const key = `${cmd}: ${reply.error}`;
        failures[key] = (failures[key] ?? 0) + 1;
      }
      await sleep(pauseMs);
    }
  }));
  return { times, failures, notPlaying };
}

if (!isMainThread) {
  parentPort.postMessage(await runClients(workerData));
} else {
  const workers = 4;
  const server = await startServer();
  try {
    const path = join(server.home, 'small.json');
    await writeFile(path, '{"name":"Вечер"}\n');
    const song = join(server.home, 'song.wav');
    await promisify(execFile)('sox', ['-n', '-r', '48000', '-c', '2', song, 'synth', String(seconds + 60), 'sine', '440']);
    const init = await server.invoke('audio_init', {
      outputs: [{ id: 'main', device: 'JACK::system', channels: [0, 1] }], metroOutputId: 'main', force: true,
    });
    if (!('ok' in init)) throw new Error(`audio_init: ${JSON.stringify(init)}`);
    const load = await server.invoke('audio_load_stems', {
      stems: [{ id: 'all', path: song, enabled: true, volume: 1, outputId: 'main' }],
    });
    if (!('ok' in load)) throw new Error(`audio_load_stems: ${JSON.stringify(load)}`);
    await server.invoke('audio_play', {});

    const until = Date.now() + seconds * 1000;
    const started = performance.now();
    const { origin, token } = server;
    const results = await Promise.all(Array.from({ length: workers }, (_, first) => new Promise((resolve, reject) => {
      const worker = new Worker(new URL(import.meta.url), {
        argv: process.argv.slice(2),
        workerData: { server: { origin, token }, path, first, step: workers, until },
      });
      worker.once('message', resolve);
      worker.once('error', reject);
    })));
    const elapsed = (performance.now() - started) / 1000;

    const times = new Map(turn.map((cmd) => [cmd, results.flatMap((r) => r.times[cmd])]));
    const failures = new Map();
    for (const r of results) for (const [key, n] of Object.entries(r.failures)) failures.set(key, (failures.get(key) ?? 0) + n);
    const notPlaying = results.reduce((a, r) => a + r.notPlaying, 0);
    const all = [...times.values()].flat();
    const failed = [...failures.values()].reduce((a, b) => a + b, 0);
    console.log(`${clients} clients on ${workers} threads, ${pauseMs} ms between requests, ` +
      `${withListings ? 'with' : 'without'} listings, ${elapsed.toFixed(1)} s`);
    console.log(`all: ${figures(all)}, failures ${failed}, status polls not playing ${notPlaying}`);
    for (const [cmd, list] of times) console.log(`  ${cmd}: ${figures(list)}`);
    for (const [key, count] of failures) console.log(`  failed ${count}x: ${key}`);
    const status = (await server.invoke('audio_status', {})).ok;
    console.log(`song at the end: playing ${status?.playing}, position ${status?.position?.toFixed(1)} s`);
  } finally {
    await server.stop();
  }
}
