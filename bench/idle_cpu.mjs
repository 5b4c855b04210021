// Idle CPU of `gigwarden --serve` with a song loaded and paused (and, as references, before any output is
// open and with nothing loaded), per thread and in total, over a window. Run time comes from the scheduler's
// own nanosecond counters (/proc/<pid>/task/<tid>/schedstat); clock ticks (10 ms) are printed beside it but
// are too coarse for a 0.1 % target. Wakeups are voluntary plus involuntary context switches. Run on a
// private JACK dummy server:
//   GIGWARDEN_BIN=build/rel/gigwarden tests/jack/with-jack-server -- node bench/idle_cpu.mjs [seconds=30]
import { execFile, spawn } from 'node:child_process';
import { readFile, readdir } from 'node:fs/promises';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { startServer } from '../tests/e2e/serve.mjs';

const seconds = Number(process.argv[2] ?? 30);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Per thread "name tid": run nanoseconds, clock ticks (utime + stime) and context switches.
async function threadCounters(pid) {
  const out = new Map();
  for (const tid of await readdir(`/proc/${pid}/task`)) {
    const dir = `/proc/${pid}/task/${tid}`;
    try {
      const [stat, schedstat, status] = await Promise.all([
        readFile(`${dir}/stat`, 'utf8'), readFile(`${dir}/schedstat`, 'utf8'), readFile(`${dir}/status`, 'utf8'),
      ]);
      const name = `${stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'))} ${tid}`;
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const switches = (key) => Number(new RegExp(`^${key}:\\s*(\\d+)`, 'm').exec(status)?.[1] ?? 0);
      out.set(name, {
        ns: BigInt(schedstat.split(' ')[0]),
        ticks: Number(fields[11]) + Number(fields[12]),
        wakeups: switches('voluntary_ctxt_switches') + switches('nonvoluntary_ctxt_switches'),
      });
    } catch {
      // the thread ended meanwhile
    }
  }
  return out;
}

// A process that only wakes every 200 ms, measured over the same window: what a bare wakeup costs on this
// machine at this load (on a busy virtual machine far more than on a quiet one).
const reference = spawn('python3', ['-c', 'import time\nwhile True: time.sleep(0.2)'], { stdio: 'ignore' });

async function totals(pid) {
  let ns = 0n;
  let wakeups = 0;
  for (const c of (await threadCounters(pid)).values()) {
    ns += c.ns;
    wakeups += c.wakeups;
  }
  return { ns, wakeups };
}

async function measure(server, label) {
  await sleep(2000);  // lets the render thread fill its queues and settle
  const pid = server.child.pid;
  const before = await threadCounters(pid);
  const referenceBefore = await totals(reference.pid);
  const start = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const after = await threadCounters(pid);
  const referenceAfter = await totals(reference.pid);
  const wall = Number(process.hrtime.bigint() - start) / 1e9;
  const rows = [];
  let ns = 0n;
  let ticks = 0;
  let wakeups = 0;
  for (const [name, a] of after) {
    const b = before.get(name) ?? { ns: 0n, ticks: 0, wakeups: 0 };
    const row = { name, ns: a.ns - b.ns, ticks: a.ticks - b.ticks, wakeups: a.wakeups - b.wakeups };
    ns += row.ns;
    ticks += row.ticks;
    wakeups += row.wakeups;
    if (row.ns > 0n || row.wakeups > 0) rows.push(row);
  }
  const percent = (Number(ns) / 1e9 / wall) * 100;
  const tickPercent = (ticks / 100 / wall) * 100;
  console.log(`${label.padEnd(22)} ${percent.toFixed(4)} % of a core over ${wall.toFixed(1)} s` +
    ` (${(Number(ns) / 1e6).toFixed(2)} ms run, ${wakeups} wakeups; ticks: ${tickPercent.toFixed(3)} %, ${ticks})` +
    `  load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  const refNs = Number(referenceAfter.ns - referenceBefore.ns);
  const refWakeups = referenceAfter.wakeups - referenceBefore.wakeups;
  console.log(`    reference: a process waking every 200 ms: ${(refNs / 1e3 / wall).toFixed(1)} µs/s,` +
    ` ${(refWakeups / wall).toFixed(2)} wakeups/s (${(refNs / 1e3 / Math.max(refWakeups, 1)).toFixed(1)} µs a wakeup)`);
  rows.sort((x, y) => Number(y.ns - x.ns));
  for (const r of rows) {
    console.log(`    ${r.name.padEnd(30)} ${(Number(r.ns) / 1e3 / wall).toFixed(1).padStart(8)} µs/s` +
      ` ${(r.wakeups / wall).toFixed(2).padStart(7)} wakeups/s ${String(r.ticks).padStart(3)} ticks`);
  }
  return percent;
}

const server = await startServer();
try {
  const unopened = await measure(server, 'no outputs open');
  const init = await server.invoke('audio_init', {
    outputs: [{ id: 'main', device: 'JACK::system', channels: [0, 1] }], metroOutputId: 'main', force: true,
  });
  if (!('ok' in init)) throw new Error(`audio_init: ${JSON.stringify(init)}`);
  const reference = await measure(server, 'nothing loaded');
  const song = join(server.home, 'song.wav');
  await promisify(execFile)('sox', ['-n', '-r', '48000', '-c', '2', song, 'synth', '300', 'sine', '440']);
  const load = await server.invoke('audio_load_stems', { stems: [{ id: 'all', path: song, enabled: true, volume: 1, outputId: 'main' }] });
  if (!('ok' in load)) throw new Error(`audio_load_stems: ${JSON.stringify(load)}`);
  await server.invoke('audio_play', {});
  await sleep(500);
  await server.invoke('audio_pause', {});
  const paused = await measure(server, 'song loaded, paused');
  console.log(`target under 0.1 % of a core: ${paused < 0.1 ? 'met' : 'not met'}` +
    ` (song loaded, paused: ${paused.toFixed(4)} %; nothing loaded: ${reference.toFixed(4)} %;` +
    ` no outputs open: ${unopened.toFixed(4)} %)`);
} finally {
  reference.kill();
  await server.stop();
}
