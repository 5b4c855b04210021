// Idle CPU of `gigwarden --serve` with a song loaded and paused (and, as the reference, with nothing
// loaded), from the process's own CPU counters over a window. Run on a private JACK dummy server:
//   GIGWARDEN_BIN=build/rel/gigwarden tests/jack/with-jack-server -- node bench/idle_cpu.mjs [seconds=30]
import { execFile } from 'node:child_process';
import { readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { startServer } from '../tests/e2e/serve.mjs';

const seconds = Number(process.argv[2] ?? 30);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// utime + stime of the whole process, in clock ticks (100 a second on Linux).
async function cpuTicks(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

// Ticks per thread name, to tell which thread spends them.
async function threadTicks(pid) {
  const out = new Map();
  for (const tid of await readdir(`/proc/${pid}/task`)) {
    try {
      const stat = await readFile(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const name = `${stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"))} ${tid}`;
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.set(name, (out.get(name) ?? 0) + Number(fields[11]) + Number(fields[12]));
    } catch {
      // the thread ended meanwhile
    }
  }
  return out;
}

async function measure(server, label) {
  await sleep(2000);  // lets the render thread fill its queues and settle
  const before = await cpuTicks(server.child.pid);
  const threadsBefore = await threadTicks(server.child.pid);
  const start = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const ticks = (await cpuTicks(server.child.pid)) - before;
  const wall = Number(process.hrtime.bigint() - start) / 1e9;
  const percent = (ticks / 100 / wall) * 100;
  console.log(`${label.padEnd(28)} ${percent.toFixed(3)} % of a core over ${wall.toFixed(1)} s (${ticks} ticks)`);
  for (const [name, t] of await threadTicks(server.child.pid)) {
    const d = t - (threadsBefore.get(name) ?? 0);
    if (d > 0) console.log(`    ${name.padEnd(24)} ${d} ticks`);
  }
  return percent;
}

const server = await startServer();
try {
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
  console.log(`target under 0.1 % of a core: ${paused < 0.1 ? 'met' : 'not met'} (nothing loaded: ${reference.toFixed(3)} %)`);
} finally {
  await server.stop();
}
