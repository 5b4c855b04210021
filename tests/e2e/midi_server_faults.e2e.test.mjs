// The program with MIDI ports open while its JACK server ends (SIGTERM, SIGKILL) or hangs (SIGSTOP), with
// the page's MIDI loops running through the bridge: it stays alive, its transport commands keep answering,
// and once a server runs again a sync opens the ports there. Last, an audio output open on a server that is
// killed for good: it is reported lost, and the program still ends cleanly. The test starts and stops its own
// dummy server (run under tests/jack/with-jack-server for a private /dev/shm), beside the MIDI peer
// (GW_MIDI_PEER).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { startServer } from './serve.mjs';
import { sleep, startMidiPeer, until } from './support.mjs';

const NAME = `gw-faults-${process.pid}`;
let jack;
let peer;
let server;
let socket;
const events = [];
// The server is ours alone: it never outlives the test, however the test ends.
process.on('exit', () => jack?.kill('SIGKILL'));

function startJack() {
  const child = spawn('jackd', ['--no-realtime', '-n', NAME, '-t', '5000', '-d', 'dummy', '-r', '48000', '-p', '2048'],
    { stdio: 'ignore' });
  const waited = spawnSync('jack_wait', ['-s', NAME, '-w', '-t', '20'], { stdio: 'ignore' });
  assert.equal(waited.status, 0, 'the JACK server started');
  return child;
}

async function stopJack(signal) {
  if (!jack || jack.exitCode !== null || jack.signalCode !== null) return;
  const exited = new Promise((resolve) => jack.once('exit', resolve));
  if (signal === 'SIGSTOP') process.kill(jack.pid, 'SIGCONT');
  jack.kill(signal === 'SIGSTOP' ? 'SIGTERM' : signal);
  await exited;
}

async function startPeer() {
  const p = startMidiPeer();
  const ready = (await p.next()).split(' ');
  assert.equal(ready[0], 'ready');
  [p.input, p.output] = ready.slice(1);
  return p;
}

function endPeer() {
  if (peer && peer.child.exitCode === null) peer.child.kill('SIGKILL');
  peer = null;
}

before(async () => {
  process.env.JACK_DEFAULT_SERVER = NAME;
  jack = startJack();
  peer = await startPeer();
  server = await startServer({ env: { JACK_DEFAULT_SERVER: NAME } });
  socket = new WebSocket(`${server.origin.replace('http', 'ws')}/bridge?token=${server.token}`);
  socket.addEventListener('message', (m) => {
    const frame = JSON.parse(m.data);
    if (frame.event === 'midi-input-message') events.push(frame.payload);
  });
  await new Promise((resolve, reject) => {
    socket.addEventListener('open', resolve);
    socket.addEventListener('error', reject);
  });
});

after(async () => {
  socket?.close();
  // The server first: a client killed just before it ends holds its shutdown for its ten client time-outs.
  await stopJack('SIGSTOP');
  endPeer();
  if (server) assert.equal(await server.stop(), 0, 'the program ends cleanly');
});

// The page's loops against the program: the controller input's sync every second, an output sync with
// reopen, listings and a large send, while the transport commands are asked every 50 ms. Each answer's
// time is kept.
async function pageLoops(ms, { input, output }) {
  const answered = { audio_status: [], audio_pause: [] };
  let running = true;
  const transport = (async () => {
    while (running) {
      for (const name of ['audio_status', 'audio_pause']) {
        const started = performance.now();
        const reply = await server.invoke(name, {});
        answered[name].push(performance.now() - started);
        assert.ok('ok' in reply, `${name}: ${JSON.stringify(reply)}`);
      }
      await sleep(50);
    }
  })();
  const notes = Array.from({ length: 3000 }, (_, i) => ['cc', 0, 7, i & 0x7f]);
  const loops = [
    () => server.invoke('midi_sync_input_ports', { portNames: [input] }),
    () => server.invoke('midi_sync_ports', { portNames: [output], reopen: true }),
    () => server.invoke('midi_list_ports', {}),
    () => server.invoke('midi_list_input_ports', {}),
    () => server.invoke('midi_send_messages', { portName: output, messages: notes }),
  ].map(async (call) => {
    while (running) {
      await call();
      await sleep(1000);
    }
  });
  await sleep(ms);
  running = false;
  await transport;
  await Promise.all(loops);
  return answered;
}

function report(t, what, answered) {
  for (const [name, times] of Object.entries(answered)) {
    assert.ok(times.length > 0, `${name} was asked`);
    const max = Math.max(...times);
    t.diagnostic(`${what}: ${name} answered ${times.length} times, slowest ${max.toFixed(1)} ms`);
    // Generous: a loaded machine is slow, but a command held by the MIDI server would wait seconds.
    assert.ok(max < 5000, `${name} took ${max.toFixed(0)} ms`);
  }
}

// Opens the peer's ports, then checks that a note played into the program arrives as an event and that a
// program change sent out arrives at the peer.
async function portsWork(p) {
  await until('the input open', async () => {
    const reply = await server.invoke('midi_sync_input_ports', { portNames: [p.output] });
    return reply.ok?.[0]?.connected;
  }, 20_000);
  await until('the output open', async () => {
    const reply = await server.invoke('midi_sync_ports', { portNames: [p.input], reopen: true });
    return reply.ok?.[0]?.connected;
  }, 20_000);
  const from = events.length;
  assert.equal(await p.ask('play 0 903C64'), 'played');
  await until('the note as an event', () => events.length > from, 5000);
  assert.deepEqual(events.at(-1).data, [0x90, 0x3c, 0x64]);
  // The peer has also received the resets of the reopens before.
  const sent = (await p.received()).length;
  assert.deepEqual(await server.invoke('midi_program_change', { portName: p.input, channel: 0, program: 9 }), { ok: null });
  assert.equal(await p.ask(`wait ${sent + 1} 5000`), `count ${sent + 1}`);
  assert.equal((await p.received()).at(-1), 'C009');
}

for (const signal of ['SIGTERM', 'SIGKILL']) {
  test(`a server ended with ${signal} costs the program nothing; the next server's ports open`, async (t) => {
    const ports = { input: peer.output, output: peer.input };
    await portsWork(peer);
    await stopJack(signal);
    endPeer();
    // Writing to the socket of a killed server raises SIGPIPE in whichever thread of the program tries
    // (libjack's own): it must end nothing but that write.
    if (signal === 'SIGKILL') process.kill(server.child.pid, 'SIGPIPE');
    report(t, `after ${signal}`, await pageLoops(3000, ports));

    jack = startJack();
    peer = await startPeer();
    await portsWork(peer);
  });
}

test('a hung server holds no transport command; it works again once it runs', async (t) => {
  const ports = { input: peer.output, output: peer.input };
  await portsWork(peer);
  process.kill(jack.pid, 'SIGSTOP');
  let answered;
  try {
    answered = await pageLoops(5000, ports);
  } finally {
    process.kill(jack.pid, 'SIGCONT');
  }
  report(t, 'server hung', answered);
  await portsWork(peer);
});

test('an audio output on a killed server is reported lost, and the program ends cleanly without a server', async () => {
  const output = { id: 'o1', device: 'JACK::system', mode: 'stereo', channels: [0, 1] };
  const init = { outputs: [output], metroOutputId: 'o1', outputMode: 'direct' };
  assert.ok('ok' in (await server.invoke('audio_init', init)), 'the audio output opens');
  await stopJack('SIGKILL');
  endPeer();
  await until('the output reported lost', async () => {
    const status = await server.invoke('audio_status', {});
    return /Аудиоустройство остановилось/.test(status.ok?.error ?? '');
  }, 10_000);
  // Listings try the dead server again before the output is closed at the program's end.
  assert.ok('ok' in (await server.invoke('midi_list_ports', {})));
  const ended = server;
  server = null;
  assert.equal(await ended.stop(), 0, 'the program ends cleanly');
});
