// How MIDI port listings weigh on the other commands of `gigwarden --serve`: the time of `read_text` (a
// task command) alone, and while 30 callers list the MIDI ports over and over (each listing opens JACK
// clients), with the listings' own count and failures. Loopback only; every loop is bounded by its time.
// Run on a private JACK dummy server:
//   GIGWARDEN_BIN=build/release/gigwarden tests/jack/with-jack-server -- node bench/midi_listings_bench.mjs [seconds=10]
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { startServer } from '../tests/e2e/serve.mjs';

const seconds = Number(process.argv[2] ?? 10);
const callers = 30;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

async function readTimes(server, path, until) {
  const times = [];
  while (Date.now() < until) {
    const started = performance.now();
    const reply = await server.invoke('read_text', { path });
    if (!('ok' in reply)) throw new Error(`read_text: ${JSON.stringify(reply)}`);
    times.push(performance.now() - started);
    await sleep(20);
  }
  return times.sort((a, b) => a - b);
}

function line(what, times) {
  return `${what}: read_text ${times.length} times, p50 ${percentile(times, 0.5).toFixed(1)} ms, ` +
    `p99 ${percentile(times, 0.99).toFixed(1)} ms, max ${times.at(-1).toFixed(1)} ms`;
}

const server = await startServer();
try {
  const path = join(server.home, 'small.json');
  await writeFile(path, '{"name":"Вечер"}\n');

  console.log(line('alone', await readTimes(server, path, Date.now() + seconds * 1000)));

  const until = Date.now() + seconds * 1000;
  let listed = 0;
  const failures = new Map();
  const listing = Array.from({ length: callers }, async () => {
    while (Date.now() < until) {
      const reply = await server.invoke('midi_list_ports', {});
      if ('ok' in reply) listed += 1;
      else failures.set(reply.error, (failures.get(reply.error) ?? 0) + 1);
    }
  });
  const [times] = await Promise.all([readTimes(server, path, until), ...listing]);
  console.log(line(`${callers} callers listing MIDI ports`, times));
  console.log(`listings: ${listed} answered in ${seconds} s, failures: ${JSON.stringify(Object.fromEntries(failures))}`);
} finally {
  await server.stop();
}
