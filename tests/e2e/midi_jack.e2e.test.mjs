// The MIDI commands and input events end to end through the loopback bridge, with real MIDI ports: run
// under tests/jack/with-jack-server, beside a peer process (GW_MIDI_PEER) whose JACK client has a MIDI input
// that records what arrives and a MIDI output that plays what it is told. Events are read from the bridge's
// WebSocket, as the page reads them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './serve.mjs';
import { startMidiPeer } from './support.mjs';

let server;
let peer;

before(async () => {
  peer = startMidiPeer();
  const ready = (await peer.next()).split(' ');
  assert.equal(ready[0], 'ready');
  [peer.input, peer.output] = ready.slice(1);
  server = await startServer();
});

after(async () => {
  peer?.child.stdin.end();
  if (server) assert.equal(await server.stop(), 0);
});

const hex = (bytes) => bytes.map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join('');
const note = (i) => [0x90, i & 0x7f, (i >> 7) & 0x7f];

test('the commands list the peer\'s ports, and what they send arrives byte for byte, in order', async () => {
  const outputs = (await server.invoke('midi_list_ports', {})).ok;
  const inputs = (await server.invoke('midi_list_input_ports', {})).ok;
  assert.ok(outputs.includes(peer.input), JSON.stringify(outputs));
  assert.ok(inputs.includes(peer.output), JSON.stringify(inputs));

  assert.deepEqual(await server.invoke('midi_sync_ports', { portNames: [peer.input, 'nobody:in', peer.input] }), {
    ok: [
      { portName: peer.input, connected: true, error: null },
      { portName: 'nobody:in', connected: false, error: 'port not found: nobody:in' },
    ],
  });
  // Our own client's ports are no device to choose.
  const own = (await server.invoke('midi_list_input_ports', {})).ok.filter((n) => n.startsWith('tennowick'));
  assert.deepEqual(own, []);

  const sysex = Array.from({ length: 1024 }, (_, i) => i % 128);
  sysex[0] = 0xf0;
  sysex[1023] = 0xf7;
  const port = peer.input;
  const sends = [
    ['midi_program_change', { portName: port, channel: 17, program: 200 }, [[0xc1, 72]]],
    ['midi_control_change', { portName: port, channel: 16, cc: 7, value: 255 }, [[0xb0, 7, 127]]],
    ['midi_send_messages', {
      portName: port,
      messages: [{ kind: 'cc', channel: 3, controller: 1, value: 2 }, ['pc', 3, 9], { kind: 'sysex', data: sysex }],
    }, [[0xb3, 1, 2], [0xc3, 9], sysex]],
    ['midi_send_sysex', { portName: port, data: sysex }, [sysex]],
    ['midi_send_block', { portName: port, channel: 1, program: 5, ccs: [[7, 100], [10, 64]] },
      [[0xc1, 5], [0xb1, 7, 100], [0xb1, 10, 64]]],
    ['midi_send_messages', { portName: port, messages: [['cc', 0, 1, 1], ['sysex', [0xf0]], ['pc', 0, 1]] },
      [[0xb0, 1, 1]], 'invalid SysEx packet'],
  ];
  const expected = [];
  for (const [name, args, arrive, error] of sends) {
    assert.deepEqual(await server.invoke(name, args), error ? { error } : { ok: null }, name);
    expected.push(...arrive);
  }
  assert.equal(await peer.ask(`wait ${expected.length} 10000`), `count ${expected.length}`);
  assert.equal(await peer.ask('received'), `received ${expected.map(hex).join(';')}`);
});

test('bytes played into an input come out as "midi-input-message" events on the WebSocket', async () => {
  const url = `${server.origin.replace('http', 'ws')}/bridge?token=${server.token}`;
  const socket = new WebSocket(url);
  const events = [];
  socket.addEventListener('message', (m) => {
    const frame = JSON.parse(m.data);
    if (frame.event === 'midi-input-message') events.push({ keys: Object.keys(frame.payload), ...frame.payload });
  });
  await new Promise((resolve, reject) => {
    socket.addEventListener('open', resolve);
    socket.addEventListener('error', reject);
  });
  const waitFor = async (count, ms) => {
    for (const end = Date.now() + ms; events.length < count && Date.now() < end;) await new Promise((r) => setTimeout(r, 5));
    return events;
  };

  assert.deepEqual(await server.invoke('midi_sync_input_ports', { portNames: [peer.output] }),
    { ok: [{ portName: peer.output, connected: true, error: null }] });

  // Clock, active sensing, SysEx and a byte without a status byte never become events.
  assert.equal(await peer.ask('play 0 904000;F8;FE;F07E01F7;40;C507'), 'played');
  await waitFor(2, 5000);
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(events.length, 2, JSON.stringify(events));
  for (const e of events) {
    assert.deepEqual(e.keys, ['portName', 'timestamp', 'data']);
    assert.equal(e.portName, peer.output);
    assert.equal(e.timestamp % 1000, 0);
  }
  assert.deepEqual(events.map((e) => e.data), [[0x90, 64, 0], [0xc5, 7]]);

  // Ten thousand in one second reach the page, none lost, none out of order.
  assert.equal(await peer.ask('burst 10000 1000'), 'played');
  await waitFor(10002, 20000);
  assert.equal(events.length, 10002);
  for (let i = 0; i < 10000; i++) assert.deepEqual(events[2 + i].data, note(i), `message ${i}`);

  assert.deepEqual(await server.invoke('midi_sync_input_ports', { portNames: [] }), { ok: [] });
  socket.close();
});
