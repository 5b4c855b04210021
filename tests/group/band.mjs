// A band for the group tests, run from machine 1 of tests/lan/netns-run's LAN (the hub): the stand-in room
// service on the hub's loopback, and one member (member.mjs) on each further machine with its own JACK
// dummy server, capture client and clock shift. A member reaches the rooms through its own forwarder on its
// loopback, which pipes to a relay of the hub for that member on the test's LAN. No address outside the
// test's namespaces is ever used.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { startService } from '../../tools/webservice/main.mjs';

const here = new URL('.', import.meta.url).pathname;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const monoMs = () => Number(process.hrtime.bigint()) / 1e6;

// Machine names and addresses of the test's LAN (netns-run): the first is the hub.
export function testLan() {
  const namespaces = (process.env.GW_LAN_NAMESPACES ?? '').split(' ').filter(Boolean);
  const addresses = (process.env.GW_LAN_ADDRESSES ?? '').split(' ').filter(Boolean);
  if (namespaces.length < 2) throw new Error('run under tests/lan/netns-run');
  return { namespaces, addresses };
}

// Polls `check` until it gives a value; fails after `ms` (generous: the machine may be loaded).
export async function until(what, check, ms = 20_000) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(10)) {
    const found = await check();
    if (found) return found;
  }
  throw new Error(`${what}: not within ${ms} ms`);
}

// The hub's relay for one member: each connection is piped to the service on the hub's loopback.
async function startRelay(host, target) {
  const links = new Set();
  const server = net.createServer((member) => {
    const service = net.connect(target, '127.0.0.1');
    // A network forwards each packet as it comes: no hop of ours may hold a small one back (Nagle).
    member.setNoDelay(true);
    service.setNoDelay(true);
    links.add(member);
    member.pipe(service).pipe(member);
    const end = () => { member.destroy(); service.destroy(); links.delete(member); };
    member.on('error', end).on('close', end);
    service.on('error', end).on('close', end);
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  return {
    address: `${host}:${server.address().port}`,
    close: () => new Promise((resolve) => {
      for (const link of links) link.destroy();
      server.close(resolve);
    }),
  };
}

// `tls`: {relay, ca} when the member also reaches the service's TLS port, trusting the test CA `ca`; `env`
// what the program's environment adds.
function startMember(ns, shiftMs, relay, tls, env = {}) {
  const withJack = new URL('../jack/with-jack-server', import.meta.url).pathname;
  const child = spawn('ip', ['netns', 'exec', ns, withJack, '--realtime', '--', process.execPath, '--experimental-websocket',
    join(here, 'member.mjs'), String(shiftMs), relay.address, tls?.relay.address ?? '', tls?.ca ?? '', JSON.stringify(env)],
  { stdio: ['pipe', 'pipe', 'inherit'] });
  const member = { ns, shiftMs, relay, tlsRelay: tls?.relay, child, events: [], firsts: [], seams: [], pid: 0, exited: false };
  const replies = new Map();
  let ready;
  let failed;
  member.started = new Promise((resolve, reject) => { ready = resolve; failed = reject; });
  child.once('exit', (code) => {
    member.exited = true;
    failed(new Error(`member on ${ns} exited with ${code}`));
    for (const reply of replies.values()) reply({ answer: { error: 'member gone' } });
  });
  createInterface({ input: child.stdout }).on('line', (line) => {
    const value = JSON.parse(line);
    if (value.ready) {
      Object.assign(member, { roomPort: value.roomPort, roomTlsPort: value.roomTlsPort, pid: value.pid });
      ready();
    } else if ('first' in value) member.firsts.push(value);
    else if ('seam' in value && 'n' in value) member.seams.push(value);
    else if ('event' in value) member.events.push(value);
    else {
      replies.get(value.id)?.(value);
      replies.delete(value.id);
    }
  });
  let next = 0;
  const ask = (request) => new Promise((resolve) => {
    if (member.exited) return resolve({ answer: { error: 'member gone' } });
    const id = ++next;
    replies.set(id, resolve);
    child.stdin.write(`${JSON.stringify({ id, ...request })}\n`);
  });
  return Object.assign(member, {
    ask,
    async invoke(cmd, args = {}) {
      return (await ask({ cmd, args })).answer;
    },
    async ok(cmd, args = {}) {
      const answer = await member.invoke(cmd, args);
      if (!answer || !('ok' in answer)) throw new Error(`${cmd} on ${ns}: ${JSON.stringify(answer)}`);
      return answer.ok;
    },
    // A native clock reading (`audio_clock` or `local_session_clock`) with the machine's monotonic ms at it.
    clock: (name) => ask({ clock: name }),
    // Arms the capture client; the first frame after it is `firstAfter(arm)`.
    async arm() {
      return (await ask({ arm: true })).arm;
    },
    firstAfter: (arm) => member.firsts.find((f) => f.arm === arm)?.first,
    // Watches for the next seam between two songs whose frames name themselves (`writeIndexedSong`); the
    // seam is `seamOf(n)`: {at, last, gap, first, lost, lostNear}.
    async armSeam() {
      return (await ask({ seam: true })).seam;
    },
    seamOf: (n) => member.seams.find((s) => s.n === n)?.seam,
    // Events of `name` from index `from` on that pass `match`.
    eventsOf: (name, match = () => true, from = 0) =>
      member.events.slice(from).filter((e) => e.event === name && match(e.payload)).map((e) => e.payload),
    // The program itself (not the member's relay): SIGKILL, SIGSTOP, SIGCONT.
    signal(sig) {
      process.kill(member.pid, sig);
    },
    async stop() {
      if (member.exited) return;
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      // The limit's timer goes once the member is gone: pending, it would hold the test's process 20 s.
      let limit;
      await Promise.race([gone, new Promise((resolve) => { limit = setTimeout(resolve, 20_000); })]);
      clearTimeout(limit);
      if (!member.exited) child.kill('SIGKILL');
    },
  });
}

// The test song opens with this much silence, then holds a constant level (no ramp to find). A member whose
// start came late skips what it missed to stay in step, so its first sound still shows where its song is.
export const leadInMs = 500;

// A 48 kHz stereo float WAV of `frames` frames, its interleaved samples set by `fill` (a Float32Array).
export async function writeWav(path, frames, fill) {
  const rate = 48000;
  const samples = new Float32Array(frames * 2);
  fill(samples);
  const data = Buffer.from(samples.buffer);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(3, 20);  // IEEE float
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 8, 28);
  header.writeUInt16LE(8, 32);
  header.writeUInt16LE(32, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  await writeFile(path, Buffer.concat([header, data]));
}

// `seconds` of song: the lead-in, the level, and `tailMs` of silence at the end (where a song that follows
// can be told apart from this one).
export async function writeSong(path, seconds = 4, tailMs = 0) {
  const rate = 48000;
  const frames = rate * seconds;
  await writeWav(path, frames, (samples) => samples.fill(0.25, (rate * leadInMs / 1000) * 2, (frames - (rate * tailMs) / 1000) * 2));
}

// `seconds` of a song whose frames name themselves: on the left channel the frame's index plus 1, times
// 2^-20 (exact in a float, below the mixer's limit for songs up to 18 s); on the right `mark`, 0.25 for a
// first song and 0.5 for the one that follows it (gw_first_frame's seam watch).
export async function writeIndexedSong(path, seconds, mark) {
  const frames = 48000 * seconds;
  await writeWav(path, frames, (samples) => {
    for (let i = 0; i < frames; i++) {
      samples[2 * i] = (i + 1) / 1048576;
      samples[2 * i + 1] = mark;
    }
  });
}

// `seconds` of silence but for a click of one millisecond at `clickSeconds` (one or a list): where a member
// stands in its song shows at that instant, however late it began.
export async function writeClickSong(path, seconds, clickSeconds) {
  const rate = 48000;
  await writeWav(path, rate * seconds, (samples) => {
    for (const click of [clickSeconds].flat()) {
      const at = Math.round(click * rate) * 2;
      samples.fill(0.5, at, at + (rate / 1000) * 2);
    }
  });
}

// Starts the service and one member per clock shift (machines 2, 3, ... of the LAN). `tls`: the service also
// listens with a throw-away certificate that the members (and only they) trust; `env`: per member, what its
// program's environment adds.
export async function startBand(shifts, { tls = false, env = [] } = {}) {
  const lan = testLan();
  if (lan.namespaces.length < shifts.length + 1) throw new Error(`the LAN needs ${shifts.length + 1} machines`);
  const home = await mkdtemp(join(tmpdir(), 'gw-band-'));
  const song = join(home, 'song.wav');
  await writeSong(song);
  const certs = join(home, 'certs');
  if (tls) execFileSync(new URL('../../tools/storage/make-test-certs', import.meta.url).pathname, [certs]);
  const web = await startService(tls ? { tlsDir: certs } : {});
  const members = [];
  const band = {
    web, members, song, home,
    async stop() {
      await Promise.all(members.map((m) => m.stop()));
      for (const m of members) await Promise.all([m.relay.close(), m.tlsRelay?.close()]);
      await web.service.close();
      await rm(home, { recursive: true, force: true });
    },
  };
  try {
    for (const [k, shift] of shifts.entries()) {
      const relay = await startRelay(lan.addresses[0], web.ports.http);
      const secure = tls ? { relay: await startRelay(lan.addresses[0], web.ports.https), ca: join(certs, 'ca.pem') } : undefined;
      members.push(startMember(lan.namespaces[k + 1], shift, relay, secure, env[k]));
    }
    await Promise.all(members.map((m) => m.started));
    // Every member plays the song on its capture client.
    for (const m of members) {
      await m.ok('audio_init', {
        outputs: [{ id: 'main', device: 'JACK::gw-first-frame', channels: [0, 1] }],
        metroOutputId: 'main', outputMode: 'direct', force: true,
      });
      await m.ok('audio_load_stems', { stems: [{ id: 'all', path: song, enabled: true, volume: 1, outputId: 'main' }] });
    }
  } catch (error) {
    await band.stop();
    throw error;
  }
  return band;
}

// A room's WebSocket address as seen from `member` (its own forwarder; over TLS when the band has it).
export const roomUrl = (member, code, query = '') => (member.roomTlsPort
  ? `wss://127.0.0.1:${member.roomTlsPort}`
  : `ws://127.0.0.1:${member.roomPort}`) + `/api/live-sessions/ws?code=${code}&name=${encodeURIComponent(member.ns)}${query}`;

// Arms every member's capture, runs `start`, and waits for every member's song start: the monotonic ms of
// its first sound less the song's lead-in, by JACK's frame time (`frames`) and by the capture's process
// call (`calls`: what the engine itself goes by when it places a start).
export async function songStarts(members, start, ms = 20_000) {
  const arms = await Promise.all(members.map((m) => m.arm()));
  await start();
  const heard = await until('the song on every member', () => {
    const firsts = members.map((m, k) => m.firsts.find((f) => f.arm === arms[k]));
    return firsts.every(Boolean) && firsts;
  }, ms);
  return { frames: heard.map((f) => f.first - leadInMs), calls: heard.map((f) => f.callback - leadInMs) };
}

// Whether any member sounded since `arms` (from `armAll`).
export const armAll = (members) => Promise.all(members.map((m) => m.arm()));
export const soundedSince = (members, arms) => members.filter((m, k) => m.firstAfter(arms[k]) !== undefined);

// `member` plays the song from its start at `executeAt` of its native clock (as the LAN session hands
// instants over), moved into its engine's time through the machine's monotonic clock.
export async function scheduleNative(member, executeAt) {
  const native = await member.clock('local_session_clock');
  const engine = await member.clock('audio_clock');
  const at = native.monoMs + (executeAt - native.nowMs);
  await member.ok('audio_play_at', { deadlineMs: engine.nowMs + (at - engine.monoMs), generation: engine.generation,
    seconds: 0, outputLatencyMs: 0 });
  return at;
}

// The LAN session: the first member hosts, the others join by discovery (each learns its offset to the
// master's clock in the handshake); resolves with the master's operation number once all are in.
export async function formLan(members, code) {
  const [master, ...peers] = members;
  const hosted = await master.ok('local_session_host', { code, name: 'Leader' });
  for (const [k, peer] of peers.entries()) await peer.ok('local_session_join', { code, name: `Member ${k + 2}`, address: null });
  await until('every peer in the session', () => master.eventsOf('local-session-event',
    (e) => e.type === 'participants' && e.participants.length === members.length).length > 0);
  return hosted.operation;
}

// The LAN command `commandId` as `member`'s page hears it (the master hears its own echo).
export const lanCommand = (member, commandId) => until(`${commandId} on ${member.ns}`, () =>
  member.eventsOf('local-session-event', (e) => e.type === 'command' && e.command_id === commandId)[0]);

// One start the pages' way: the master sends a playing transport `leadMs` ahead over the LAN session and
// every member schedules the instant it hears on its own clock. Resolves with the song starts (see
// `songStarts`) and the instant on the monotonic clock as the master scheduled it.
export async function lanStart(members, commandId, leadMs = 2000) {
  const [master] = members;
  let at;
  const heard = await songStarts(members, async () => {
    const executeAt = (await master.clock('local_session_clock')).nowMs + leadMs;
    const action = { type: 'transport', trackId: 'song', position: 0, playing: true, rate: 1, executeAt };
    await master.ok('local_session_send', { action, commandId });
    [at] = await Promise.all(members.map(async (m) => scheduleNative(m, (await lanCommand(m, commandId)).action.executeAt)));
  });
  return { ...heard, at };
}

// Pauses every member and puts its song back to the start.
export async function pauseAll(members) {
  await Promise.all(members.map(async (m) => {
    await m.ok('audio_pause');
    await m.ok('audio_seek', { seconds: 0 });
  }));
}

export const spread = (firsts) => Math.max(...firsts) - Math.min(...firsts);

// Median, 95th percentile and maximum of a list of numbers (nearest rank).
export function figures(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const rank = (p) => sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];
  return { median: rank(0.5), p95: rank(0.95), max: sorted.at(-1), count: sorted.length };
}

export const ms = (value) => `${value.toFixed(3)} ms`;
