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
//
// The large-answer case: clients that each ask `read_text` of a large file, one request after the other,
// reading every answer whole, over POST /invoke (or over WebSocket pages, for comparison), while a page on
// the bridge's WebSocket and a request client poll `audio_status`, `audio_pause` and `audio_play` in turn.
// Prints those three commands' p99 on each transport, first with the bridge idle (the reference), then
// under the load:
//   GIGWARDEN_BIN=... tests/jack/with-jack-server -- node --experimental-websocket bench/serve_load_bench.mjs \
//     large [seconds=30] [clients=25] [megabytes=30] [http|ws]
//
// The stalled case: pages that each ask `read_text` of a large file several times at once and read nothing.
// Prints the program's resident memory at its highest beside the bridge's bound (pages x 256 MB a page):
//   GIGWARDEN_BIN=... node bench/serve_load_bench.mjs stalled [pages=8] [answers=12] [megabytes=30]
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFile, writeFile } from 'node:fs/promises';
import { connect } from 'node:net';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { startServer } from '../tests/e2e/serve.mjs';

const mode = ['large', 'stalled'].includes(process.argv[2]) ? process.argv[2] : 'mixed';
const large = mode === 'large';
const argv = mode === 'mixed' ? process.argv.slice(2) : process.argv.slice(3);
const seconds = Number(argv[0] ?? (large ? 30 : 60));
const clients = Number(argv[1] ?? (large ? 25 : 200));
const pauseMs = large ? 0 : Number(argv[2] ?? 100);
const withListings = (argv[3] ?? 'with') !== 'without';
const answerMegabytes = large ? Number(argv[2] ?? 30) : 0;
const largeOver = large ? (argv[3] ?? 'http') : '';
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

// Starts the program and a song that plays longer than the run.
// The large-answer case.

const referenceSeconds = large ? Math.min(10, seconds) : 0;
const probePauseMs = 50;
const probed = ['audio_status', 'audio_pause', 'audio_play'];

// One page on the bridge's WebSocket: ask(cmd, args) resolves with the answer frame of its id.
async function openPage({ origin, token }) {
  const socket = new WebSocket(`${origin.replace('http', 'ws')}/bridge?token=${token}`);
  socket.binaryType = 'arraybuffer';
  await new Promise((resolve, reject) => {
    socket.addEventListener('open', resolve, { once: true });
    socket.addEventListener('error', () => reject(new Error('the bridge refused the page')), { once: true });
  });
  const waiting = new Map();
  let next = 1;
  socket.addEventListener('message', ({ data }) => {
    // An answer's id comes first; the rest of a large frame is not parsed here.
    const m = /^\{"id":(\d+),/.exec(typeof data === 'string' ? data.slice(0, 32) : '');
    const entry = m && waiting.get(Number(m[1]));
    if (!entry) return;
    waiting.delete(Number(m[1]));
    entry.resolve(data);
  });
  const failAll = () => {
    for (const entry of waiting.values()) entry.reject(new Error('the page was closed'));
    waiting.clear();
  };
  socket.addEventListener('close', failAll);
  return {
    ask(cmd, args) {
      const id = next++;
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          waiting.delete(id);
          reject(new Error('timed out'));
        }, requestLimitMs);
        waiting.set(id, {
          resolve: (text) => { clearTimeout(timer); resolve(text); },
          reject: (e) => { clearTimeout(timer); reject(e); },
        });
        socket.send(JSON.stringify({ id, cmd, args }));
      });
    },
    close() { socket.close(); },
  };
}

// One worker's large-answer clients: each asks for the large file again as soon as it has read the last.
async function runLargeClients({ server, path, first, step, until, over }) {
  let answers = 0;
  const times = [];
  const failures = {};
  const mine = [];
  for (let c = first; c < clients; c += step) mine.push(c);
  await Promise.all(mine.map(async (client) => {
    await sleep((client * rampMs) / clients);
    const page = over === 'ws' ? await openPage(server) : null;
    while (Date.now() < until) {
      const asked = performance.now();
      try {
        // Read whole; a request's answer as bytes, which costs this side less than decoding it.
        let answer;
        if (page) {
          answer = await page.ask('read_text', { path });
        } else {
          const response = await fetch(server.origin + '/invoke', {
            method: 'POST',
            headers: { Authorization: `Bearer ${server.token}` },
            body: JSON.stringify({ cmd: 'read_text', args: { path } }),
            signal: AbortSignal.timeout(requestLimitMs),
          });
          answer = Buffer.from(await response.arrayBuffer());
        }
        if (answer.length < answerMegabytes << 19) throw new Error(answer.slice(0, 200).toString());
        answers += 1;
        times.push(performance.now() - asked);
      } catch (e) {
        const key = `${e.name} ${e.cause?.code ?? e.message}`;
        failures[key] = (failures[key] ?? 0) + 1;
      }
    }
    page?.close();
  }));
  return { answers, times, failures };
}

// Polls status, pause and play in turn until `until` (`ask` is true for an answer that is not an error); the
// time of each answer, per command.
async function probe(ask, until) {
  const times = Object.fromEntries(probed.map((cmd) => [cmd, []]));
  let failed = 0;
  for (let i = 0; Date.now() < until; i++) {
    const cmd = probed[i % probed.length];
    const asked = performance.now();
    try {
      if (!(await ask(cmd))) throw new Error(`${cmd} failed`);
      times[cmd].push(performance.now() - asked);
    } catch {
      failed += 1;
    }
    await sleep(probePauseMs);
  }
  return { times, failed };
}

// The program's resident memory, read every 200 ms until `done` settles; the highest, in MB.
async function highestResident(pid, done) {
  let highest = 0;
  let finished = false;
  done.finally(() => { finished = true; });
  while (!finished) {
    const status = await readFile(`/proc/${pid}/status`, 'utf8').catch(() => '');
    const kb = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
    highest = Math.max(highest, kb / 1024);
    await sleep(200);
  }
  return highest;
}

async function probeBoth(server, page, until) {
  const overPage = async (cmd) => /^\{"id":\d+,"ok":/.test(await page.ask(cmd, {}));
  const overHttp = async (cmd) => 'ok' in (await ask(server, cmd, {}));
  const [ws, http] = await Promise.all([probe(overPage, until), probe(overHttp, until)]);
  return { ws, http };
}

// A project text of about `megabytes`: escaped quotes and Cyrillic, as a real one has.
async function writeLargeText(server, megabytes) {
  const path = join(server.home, 'large.json');
  const record = '{"title":"Вечер","bpm":120,"note":"a \\"quoted\\" word"},\n';
  await writeFile(path, '[' + record.repeat(Math.ceil((megabytes << 20) / Buffer.byteLength(record))) + '{}]\n');
  return path;
}

async function runLarge() {
  const workers = 4;
  const server = await startServer();
  try {
    const path = await writeLargeText(server, answerMegabytes);
    await startPlaying(server);
    const page = await openPage(server);

    const reference = await probeBoth(server, page, Date.now() + referenceSeconds * 1000);

    const until = Date.now() + seconds * 1000;
    const { origin, token } = server;
    const clientsDone = Promise.all(Array.from({ length: workers }, (_, first) => new Promise((resolve, reject) => {
      const worker = new Worker(new URL(import.meta.url), {
        argv: process.argv.slice(2),
        workerData: { large: true, server: { origin, token }, path, first, step: workers, until, over: largeOver },
      });
      worker.once('message', resolve);
      worker.once('error', reject);
    })));
    const resident = highestResident(server.child.pid, clientsDone);
    await sleep(rampMs);
    const loaded = await probeBoth(server, page, until);
    const results = await clientsDone;
    const answers = results.reduce((a, r) => a + r.answers, 0);
    const megabytes = answers * answerMegabytes;
    const failures = new Map();
    for (const r of results) for (const [key, n] of Object.entries(r.failures)) failures.set(key, (failures.get(key) ?? 0) + n);

    console.log(`${clients} clients asking read_text of ${answerMegabytes} MB over ${largeOver === 'ws' ? 'WebSocket pages' : 'POST /invoke'}, ` +
      `${seconds} s: ${answers} answers, ${(megabytes / seconds).toFixed(0)} MB/s read, program resident at most ` +
      `${(await resident).toFixed(0)} MB`);
    console.log(`  the large answers themselves: ${figures(results.flatMap((r) => r.times))}`);
    for (const [key, count] of failures) console.log(`  large answers failed ${count}x: ${key}`);
    const p99 = (list) => percentile([...list].sort((a, b) => a - b), 0.99);
    for (const transport of ['ws', 'http']) {
      const idle = reference[transport];
      const busy = loaded[transport];
      console.log(`  ${transport === 'ws' ? 'page WebSocket' : 'POST /invoke'}: failed ${busy.failed} under load ` +
        `(${idle.failed} idle)`);
      for (const cmd of probed) {
        const a = p99(idle.times[cmd]);
        const b = p99(busy.times[cmd]);
        console.log(`    ${cmd}: p99 ${b.toFixed(1)} ms under load (${busy.times[cmd].length} answered), ` +
          `idle ${a.toFixed(1)} ms (${idle.times[cmd].length}); ratio ${(b / a).toFixed(1)}`);
      }
    }
    page.close();
  } finally {
    await server.stop();
  }
}

async function startPlaying(server) {
  const song = join(server.home, 'song.wav');
  await promisify(execFile)('sox', ['-n', '-r', '48000', '-c', '2', song, 'synth', String(seconds + referenceSeconds + 60), 'sine', '440']);
  const init = await server.invoke('audio_init', {
    outputs: [{ id: 'main', device: 'JACK::system', channels: [0, 1] }], metroOutputId: 'main', force: true,
  });
  if (!('ok' in init)) throw new Error(`audio_init: ${JSON.stringify(init)}`);
  const load = await server.invoke('audio_load_stems', {
    stems: [{ id: 'all', path: song, enabled: true, volume: 1, outputId: 'main' }],
  });
  if (!('ok' in load)) throw new Error(`audio_load_stems: ${JSON.stringify(load)}`);
  await server.invoke('audio_play', {});
}

// The stalled case.

// A page on the bridge's WebSocket that sends its frames and then reads nothing more.
async function stalledPage(server, frames) {
  const port = Number(new URL(server.origin).port);
  const socket = connect({ host: '127.0.0.1', port });
  await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
  socket.write(`GET /bridge?token=${server.token} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
    'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n' +
    `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\n\r\n`);
  await new Promise((resolve) => socket.once('data', resolve));
  socket.pause();
  socket.on('error', () => {});  // the bridge cuts it off
  for (const text of frames) {
    // A client's frame is masked; these are short enough for a length of at most 16 bits.
    const payload = Buffer.from(text);
    const mask = randomBytes(4);
    const head = payload.length < 126 ? Buffer.from([0x81, 0x80 | payload.length])
      : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 255]);
    socket.write(Buffer.concat([head, mask, payload.map((b, i) => b ^ mask[i % 4])]));
  }
  return socket;
}

async function runStalled() {
  const pages = Number(argv[0] ?? 8);
  const answers = Number(argv[1] ?? 12);
  const megabytes = Number(argv[2] ?? 30);
  const boundMegabytes = 256;
  const server = await startServer();
  try {
    const path = await writeLargeText(server, megabytes);
    const resident = async () =>
      Number(/VmRSS:\s+(\d+)/.exec(await readFile(`/proc/${server.child.pid}/status`, 'utf8'))[1]) / 1024;
    const idle = await resident();
    const frames = Array.from({ length: answers }, (_, id) => JSON.stringify({ id, cmd: 'read_text', args: { path } }));
    const sockets = [];
    for (let p = 0; p < pages; p++) sockets.push(await stalledPage(server, frames));
    let highest = 0;
    for (const until = Date.now() + 10_000; Date.now() < until; await sleep(100)) highest = Math.max(highest, await resident());
    const stalled = await resident();
    for (const socket of sockets) socket.destroy();
    console.log(`${pages} pages x ${answers} read_text of ${megabytes} MB, none read: program resident idle ` +
      `${idle.toFixed(0)} MB, highest ${highest.toFixed(0)} MB (bound: ${pages} x ${boundMegabytes} MB = ` +
      `${pages * boundMegabytes} MB), after 10 s ${stalled.toFixed(0)} MB`);
  } finally {
    await server.stop();
  }
}

if (!isMainThread) {
  parentPort.postMessage(await (workerData.large ? runLargeClients(workerData) : runClients(workerData)));
} else if (mode === 'large') {
  await runLarge();
} else if (mode === 'stalled') {
  await runStalled();
} else {
  const workers = 4;
  const server = await startServer();
  try {
    const path = join(server.home, 'small.json');
    await writeFile(path, '{"name":"Вечер"}\n');
    await startPlaying(server);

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
