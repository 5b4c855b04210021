// A LAN master (`gigwarden --serve` on machine 1 of the test's own LAN, see netns-run) and raw peers on
// the other machines, written from the wire rules: discovery, admission and its refusals, the welcome and
// participants lines, transport commands relayed to every peer with the master's own echo, and the queue
// abort when a peer dies during a confirmed automatic set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from '../e2e/serve.mjs';
import { startPeer, testLan } from './peers.mjs';

const lan = testLan();
const [masterAddress] = lan.addresses;
const peerMachines = lan.namespaces.slice(1);
const code = '4711';

let server;
let socket;
const events = [];
const peers = [];

before(async () => {
  server = await startServer();
  socket = new WebSocket(`${server.origin.replace('http', 'ws')}/bridge?token=${server.token}`);
  socket.addEventListener('message', (m) => {
    const frame = JSON.parse(m.data);
    if (frame.event === 'local-session-event') events.push(frame.payload);
  });
  await new Promise((resolve, reject) => {
    socket.addEventListener('open', resolve);
    socket.addEventListener('error', reject);
  });
});

after(async () => {
  for (const p of peers) await p.stop();
  socket?.close();
  if (server) assert.equal(await server.stop(), 0);
});

const until = async (what, check, ms = 20_000) => {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 10))) {
    const found = check();
    if (found) return found;
  }
  assert.fail(`${what}: not within ${ms} ms`);
};

async function host() {
  const answer = await server.invoke('local_session_host', { code, name: '  Stage left  ' });
  assert.ok('ok' in answer, JSON.stringify(answer));
  return answer.ok;
}

// A TCP peer on machine `machine` (1-based among the peers) connected to the master.
async function tcpPeer(port, machine = 1, { pong = false } = {}) {
  const peer = startPeer(peerMachines[machine - 1], ['tcp', masterAddress, String(port), ...(pong ? ['--pong'] : [])]);
  peers.push(peer);
  assert.equal(await peer.next(), 'CONNECTED');
  return peer;
}

const hello = (name, lan_protocol = 2, start_protocol = 4, queue_failure_protocol = 1) =>
  JSON.stringify({ code, lan_protocol, name, queue_failure_protocol, start_protocol, type: 'hello' });

// A line with its "server_ms" number replaced, so that it can be compared as text.
const withoutServerTime = (line) => line.replace(/"server_ms":[0-9.e+]+/, '"server_ms":T');

const queue = {
  id: 'q', version: 1, autoAdvance: true,
  entries: ['a', 'b', 'c'].map((t, k) => ({
    entryId: `q:${k}`, trackId: t, durationSeconds: 180, startSeconds: 0, rate: 1, breakAfterSec: 2,
  })),
};
const onEntry = (index, playing, executeAt) => ({
  type: 'transport', trackId: queue.entries[index].trackId, position: 0, playing, rate: 1, executeAt,
  queue, entryIndex: index, confirmationRequired: true,
});

test('discovery, admission, welcome, relayed commands and the abort when a peer dies', async () => {
  const status = await host();
  assert.deepEqual(Object.keys(status), ['operation', 'connected', 'code', 'master', 'problem', 'addresses',
    'clockOffset', 'nativeTime', 'transport']);
  const port = Number(status.addresses[0].split(':')[1]);
  assert.deepEqual(status, { operation: 1, connected: true, code, master: true, problem: null,
    addresses: [`${masterAddress}:${port}`], clockOffset: 0, nativeTime: true, transport: null });

  // Discovery: only the exact request is answered, from the discovery port to the requester's own.
  const finder = startPeer(peerMachines[0], ['udp']);
  peers.push(finder);
  assert.equal(await finder.next(), 'READY');
  for (const request of ['GW_DISCOVER 4712', 'gw_discover 4711', 'GW_DISCOVER  4711', ` GW_DISCOVER ${code}\n`]) {
    finder.child.stdin.write(`SEND ${lan.broadcast} 47821 ${request.replace('\n', '')}\n`);
  }
  assert.equal(await finder.next(), `DGRAM ${masterAddress}:47821 GW_SESSION ${code} ${port}`);
  await finder.stop();
  assert.deepEqual(finder.seen, ['READY', `DGRAM ${masterAddress}:47821 GW_SESSION ${code} ${port}`]);

  // Admission: a wrong code, a blank name and silence for 5 s are closed without a word.
  for (const first of [JSON.stringify({ code: '4712', name: 'X', type: 'hello' }), hello('   '), '{"type":"ping","id":1}']) {
    const refused = await tcpPeer(port, 3);
    refused.send(first);
    assert.equal(await refused.next(), 'END', first);
  }
  const silent = await tcpPeer(port, 3);
  assert.equal(await silent.next(), 'END');

  // A native peer: its welcome, then a ping at once.
  const alice = await tcpPeer(port, 1, { pong: true });
  alice.send(hello('  Alice  '));
  assert.equal(withoutServerTime((await alice.next()).slice('LINE '.length)),
    '{"lan_protocol":2,"participants":[' +
    '{"connection":"local","id":"lan-master","master":true,"name":"Stage left","queueFailureProtocol":1,"ready":true,"startProtocol":4},' +
    '{"connection":"local","id":"lan-1","master":false,"name":"Alice","queueFailureProtocol":1,"ready":false,"startProtocol":4}],' +
    '"server_ms":T,"transport":null,"type":"participants"}');
  assert.equal(await alice.next(), 'LINE {"id":1,"type":"ping"}');

  // An older peer (LAN protocol 1): its welcome's time is its wall clock; the others hear of it.
  const bob = await tcpPeer(port, 2);
  bob.send(hello('Bob', 1, 0, 0));
  const bobWelcome = JSON.parse((await bob.next()).slice('LINE '.length));
  assert.deepEqual(bobWelcome.participants.map((p) => p.name), ['Stage left', 'Alice', 'Bob']);
  assert.ok(Math.abs(bobWelcome.server_ms - Date.now()) < 60_000, String(bobWelcome.server_ms));
  const carol = await tcpPeer(port, 3, { pong: true });
  carol.send(hello('carol'));
  assert.match((await carol.next()), /^LINE \{"lan_protocol":2,/);
  const seenByAlice = await alice.until('"name":"carol"');
  assert.equal(withoutServerTime(seenByAlice.at(-1).slice('LINE '.length)),
    '{"participants":[' +
    '{"connection":"local","id":"lan-master","master":true,"name":"Stage left","queueFailureProtocol":1,"ready":true,"startProtocol":4},' +
    '{"connection":"local","id":"lan-1","master":false,"name":"Alice","queueFailureProtocol":1,"ready":false,"startProtocol":4},' +
    '{"connection":"local","id":"lan-2","master":false,"name":"Bob","queueFailureProtocol":0,"ready":false,"startProtocol":0},' +
    '{"connection":"local","id":"lan-3","master":false,"name":"carol","queueFailureProtocol":1,"ready":false,"startProtocol":4}],' +
    '"server_ms":T,"type":"participants"}');

  // A command reaches every peer, and the master's own page hears it as native time.
  assert.deepEqual(await server.invoke('local_session_send', { action: 'play', commandId: 'ui:1' }), { ok: null });
  const play = 'LINE {"action":"play","command_id":"ui:1","type":"command"}';
  for (const p of [alice, bob, carol]) assert.equal((await p.until('"command"')).at(-1), play);
  const echo = await until('the command on the master', () => events.find((e) => e.type === 'command'));
  assert.deepEqual(echo, { action: 'play', command_id: 'ui:1', native_clock: true, operation: 1, type: 'command' });

  // A confirmed automatic set needs every participant on the current protocols.
  const executeAt = (await server.invoke('local_session_clock', {})).ok.nowMs + 60_000;
  assert.deepEqual(await server.invoke('local_session_send', { action: onEntry(0, true, executeAt), commandId: 'run:1' }),
    { error: 'Обновите все устройства для автоматического сета с обработкой отказов.' });
  bob.child.stdin.write('CLOSE\n');
  assert.equal((await bob.until('END')).at(-1), 'END');

  // Announce the entry, let both peers report ready for it, then play it.
  assert.deepEqual(await server.invoke('local_session_send', { action: onEntry(0, false, executeAt), commandId: 'run:2' }),
    { ok: null });
  const readyFor = { planId: 'q', entryId: 'q:0', queuePrepared: true };
  for (const p of [alice, carol]) {
    await p.until('"command_id":"run:2"');
    p.send(JSON.stringify({ type: 'ready', ready: true, readyFor }));
  }
  await until('both peers ready', () => events.find((e) => e.type === 'participants' &&
    e.participants.filter((p) => !p.master && p.ready).length === 2));
  assert.deepEqual(await server.invoke('local_session_send', { action: onEntry(0, true, executeAt), commandId: 'run:3' }),
    { ok: null });
  await alice.until('"command_id":"run:3"');

  // Carol's computer dies: one abort, named after her, to the peers and to the master's page.
  carol.kill();
  const notice = '{"entryId":"q:0","message":"Автоматические переходы группы отменены из-за потери связи или отказа ' +
    'подготовки.","planId":"q","runId":"run:3","sender_id":"lan-3","type":"queue_aborted"}';
  assert.equal((await alice.until('queue_aborted')).at(-1), `LINE ${notice}`);
  const next = await alice.until('"participants"');
  assert.ok(!next.at(-1).includes('carol'), next.at(-1));
  const aborted = await until('the abort on the master', () => events.find((e) => e.type === 'queue_aborted'));
  assert.deepEqual(aborted, { ...JSON.parse(notice), operation: 1 });

  // Alice leaving during the same aborted set sends no second notice.
  alice.child.stdin.write('CLOSE\n');
  await until('alice gone', () => events.find((e) => e.type === 'participants' && e.participants.length === 1));
  assert.equal(events.filter((e) => e.type === 'queue_aborted').length, 1);
});

test('at most 32 participants, four a machine, and the three refusals', async () => {
  const status = await host();  // ends the first session and its connections
  const port = Number(status.addresses[0].split(':')[1]);
  const operation = status.operation;
  const alone = () => events.findLast((e) => e.type === 'participants' && e.operation === operation)
    ?.participants.length === 1;
  // Native peers that answer pings: joining them all can take longer on a loaded machine than a peer may
  // keep quiet.
  const join = async (machine, name) => {
    const p = await tcpPeer(port, machine, { pong: true });
    p.send(hello(name));
    assert.match(await p.next(), /^LINE \{"lan_protocol":2,/);
    return p;
  };

  // Eight machines of four places each hold the 31; the last holds three, so the 32nd is refused for the
  // full group, not for its machine.
  const machines = peerMachines.length;
  assert.ok(machines * 4 >= 32, `${machines} peer machines`);
  const joined = [];
  for (let i = 0; i < 31; i++) joined.push(await join(1 + (i % machines), `p${i}`));
  const surplus = await tcpPeer(port, machines);
  surplus.send(hello('one too many'));
  assert.equal(await surplus.next(), 'END');
  for (const p of joined) p.child.stdin.write('CLOSE\n');
  // Thirty-one peer processes end at once: on a loaded machine that takes a while.
  await until('everyone left', () => alone() && joined.every((p) => p.seen.includes('END')), 90_000);

  // One machine holds at most four places: its fifth connection is closed without a word, another machine
  // still joins.
  const few = [];
  for (let i = 0; i < 4; i++) few.push(await join(1, `m${i}`));
  const fifth = await tcpPeer(port, 1);
  fifth.send(hello('fifth'));
  assert.equal(await fifth.next(), 'END');
  few.push(await join(2, 'elsewhere'));
  for (const p of few) p.child.stdin.write('CLOSE\n');
  await until('the five left', () => alone() && few.every((p) => p.seen.includes('END')), 90_000);

  const refusal = async (line) => {
    const p = await tcpPeer(port, 2);
    p.send(line);
    const answer = await p.next();
    assert.equal(await p.next(), 'END');
    return answer;
  };
  const nowMs = async () => (await server.invoke('local_session_clock', {})).ok.nowMs;

  // A start being agreed.
  assert.deepEqual(await server.invoke('local_session_send', { action: onEntry(1, false, await nowMs()), commandId: 'run:1' }),
    { ok: null });
  assert.deepEqual(await server.invoke('local_session_prepare_start',
    { operation, action: onEntry(1, true, await nowMs()), commandId: 'start:1' }), { ok: null });
  assert.equal(await refusal(hello('late')),
    'LINE {"message":"Согласуется запуск группы. Повторите вход через несколько секунд.","type":"error"}');
  assert.deepEqual(await server.invoke('local_session_cancel_start', { operation, commandId: 'start:1' }), { ok: null });

  // A confirmed automatic set running.
  assert.deepEqual(await server.invoke('local_session_send',
    { action: onEntry(1, true, (await nowMs()) + 60_000), commandId: 'run:2' }), { ok: null });
  assert.equal(await refusal(hello('late')),
    'LINE {"message":"Автоматический сет уже запущен. Для нового входа остановите и заново подготовьте группу.","type":"error"}');
  assert.equal(await refusal(hello('old', 2, 4, 0)),
    'LINE {"message":"Обновите приложение для входа в автоматический сет с обработкой отказов.","type":"error"}');
});
