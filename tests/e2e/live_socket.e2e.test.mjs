// Live sockets to the rooms of the stand-in web service over TLS, through the commands on the loopback
// bridge: the "native-live-socket" events a page hears, the room's relays, and the faults the connection
// task answers with reconnection or an end. The program trusts the stand-in's throw-away certificate
// authority only through the test setting GW_TEST_TRUST_ROOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService } from '../../tools/webservice/main.mjs';
import { startServer } from './serve.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const makeCerts = join(here, '..', '..', 'tools', 'storage', 'make-test-certs');

let home;
let web;
let app;
let bridge;
const events = [];

const roomUrl = (code, extra = '') =>
  `wss://127.0.0.1:${web.ports.https}/api/live-sessions/ws?code=${code}&name=Band&start_protocol=2${extra}`;

// Waits until `done(events of id)` holds; generous, as the machine may be loaded.
async function eventsOf(id, done, ms = 30_000) {
  const mine = () => events.filter((e) => e.id === id);
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 10))) {
    if (done(mine())) return mine();
  }
  assert.fail(`events of ${id}: ${JSON.stringify(mine())}`);
}
const words = (list) => list.map((e) => (e.event === 'message' ? `message:${e.data.type}` : e.event));

before(async () => {
  home = await mkdtemp(join(tmpdir(), 'gw-live-'));
  const certs = join(home, 'certs');
  execFileSync(makeCerts, [certs]);
  web = await startService({ tlsDir: certs });
  app = await startServer({ env: { GW_TEST_TRUST_ROOTS: join(certs, 'ca.pem') } });
  bridge = new WebSocket(`${app.origin.replace('http', 'ws')}/bridge?token=${app.token}`);
  bridge.addEventListener('message', (m) => {
    const frame = JSON.parse(m.data);
    if (frame.event === 'native-live-socket') events.push(frame.payload);
  });
  await new Promise((resolve, reject) => {
    bridge.addEventListener('open', resolve);
    bridge.addEventListener('error', reject);
  });
});

after(async () => {
  bridge?.close();
  if (app) assert.equal(await app.stop(), 0);
  await web?.service.close();
  if (home) await rm(home, { recursive: true, force: true });
});

test('a master and a member share a room: welcome, participants, readiness, and one close each', async () => {
  const { code, master_token: token } = web.service.rooms.create();
  assert.deepEqual(await app.invoke('native_live_socket_open', { id: 'm', url: roomUrl(code, `&master_token=${token}`) }),
    { ok: null });
  const opened = await eventsOf('m', (l) => words(l).includes('message:participants'));
  assert.deepEqual(words(opened), ['open', 'message:welcome', 'message:participants']);
  const welcome = opened[1].data;
  assert.equal(welcome.master, true);
  assert.equal(welcome.resumed, false);
  // The core announced its own protocol levels, not the page's.
  const [query] = web.service.rooms.status(code).members;
  assert.equal(query.start_protocol, '4');
  assert.equal(query.queue_failure_protocol, '1');

  assert.deepEqual(await app.invoke('native_live_socket_open', { id: 'p', url: roomUrl(code) }), { ok: null });
  await eventsOf('m', (l) => l.some((e) => e.data?.type === 'participants' && e.data.participants.length === 2));
  const member = await eventsOf('p', (l) => words(l).includes('message:participants'));
  assert.equal(member[1].data.master, false);

  assert.deepEqual(await app.invoke('native_live_socket_send', { id: 'p', data: '{"type":"ready","ready":true}' }),
    { ok: null });
  await eventsOf('m', (l) => l.some((e) => e.data?.type === 'participants' && e.data.participants.some((p) => p.ready)));

  for (const id of ['p', 'm']) {
    assert.deepEqual(await app.invoke('native_live_socket_close', { id }), { ok: null });
    await eventsOf(id, (l) => words(l).at(-1) === 'close');
  }
  await new Promise((r) => setTimeout(r, 200));
  for (const id of ['p', 'm']) assert.equal(words(events.filter((e) => e.id === id)).filter((w) => w === 'close').length, 1);
});

test('a dropped connection reconnects and resumes; the room\'s error ends the socket for good', async () => {
  const { code } = web.service.rooms.create();
  assert.deepEqual(await app.invoke('native_live_socket_open', { id: 'r', url: roomUrl(code) }), { ok: null });
  await eventsOf('r', (l) => words(l).includes('message:participants'));

  await fetch(`http://127.0.0.1:${web.ports.http}/_test/live/rooms/${code}/faults`, {
    method: 'POST',
    body: JSON.stringify({ kind: 'close', code: 1001 }),
  });
  const back = await eventsOf('r', (l) => l.filter((e) => e.data?.type === 'welcome').length === 2);
  assert.deepEqual(words(back).slice(0, 5), ['open', 'message:welcome', 'message:participants', 'reconnecting', 'open']);
  assert.equal(back.filter((e) => e.data?.type === 'welcome')[1].data.resumed, true);
  assert.equal(web.service.rooms.status(code).attempts, 2);

  web.service.rooms.fault(code, { kind: 'send', message: { type: 'error', message: 'Комната закрыта' } });
  const ended = await eventsOf('r', (l) => words(l).at(-1) === 'close');
  assert.equal(ended.at(-2).data.message, 'Комната закрыта');
  await new Promise((r) => setTimeout(r, 1000));  // no attempt follows
  assert.equal(web.service.rooms.status(code).attempts, 2);
});

test('a first connection the room refuses ends with "error" and "close" and no second attempt', async () => {
  const { code } = web.service.rooms.create();
  web.service.rooms.upgradeFaults.push({ status: 403 });
  assert.deepEqual(await app.invoke('native_live_socket_open', { id: 'x', url: roomUrl(code) }), { ok: null });
  assert.deepEqual(words(await eventsOf('x', (l) => words(l).at(-1) === 'close')), ['error', 'close']);
  assert.equal(web.service.rooms.status(code).attempts, 1);
});

test('a code no room has opens and closes without "error", and is not tried again', async () => {
  assert.deepEqual(await app.invoke('native_live_socket_open', { id: 'none', url: roomUrl('000001') }), { ok: null });
  assert.deepEqual(words(await eventsOf('none', (l) => words(l).at(-1) === 'close')), ['open', 'close']);
});

// Two sockets of this program in one room: the master's commands reach the member's socket, which is the
// group's "ws" transport (the socket opened last).
async function masterAndMember(code, token, master, member) {
  assert.deepEqual(await app.invoke('native_live_socket_open', { id: master, url: roomUrl(code, `&master_token=${token}`) }),
    { ok: null });
  await eventsOf(master, (l) => words(l).includes('message:participants'));
  assert.deepEqual(await app.invoke('native_live_socket_open', { id: member, url: roomUrl(code) }), { ok: null });
  await eventsOf(member, (l) => words(l).includes('message:participants'));
  return (data) => app.invoke('native_live_socket_send', { id: master, data: JSON.stringify(data) });
}
async function closeAll(...ids) {
  for (const id of ids) {
    assert.deepEqual(await app.invoke('native_live_socket_close', { id }), { ok: null });
    await eventsOf(id, (l) => words(l).at(-1) === 'close');
  }
}
const autoQueue = (plan) => ({ id: plan, autoAdvance: true, entries: [{ entryId: `${plan}:0` }] });

test('the room\'s commands reach the group, which shows them and its queue aborts to the page', async () => {
  const { code, master_token: token } = web.service.rooms.create();
  const send = await masterAndMember(code, token, 'gm', 'gp');

  // A command for a group this member is not bound to comes back from the group as it came.
  assert.deepEqual(await send({ type: 'command', command_id: 'run-1', action: { playing: false } }), { ok: null });
  const shown = (await eventsOf('gp', (l) => l.some((e) => e.data?.command_id === 'run-1'))).find(
    (e) => e.data?.command_id === 'run-1');
  assert.equal(shown.data.type, 'command');
  assert.deepEqual(shown.data.action, { playing: false });

  // A queue abort: the group records the failure and shows its notice.
  const abort = { type: 'queue_failure', runId: 'run-2', planId: 'plan-1', entryId: 'plan-1:0' };
  await send({
    type: 'command',
    command_id: 'run-2',
    action: { playing: true, confirmationRequired: true, entryIndex: 0, queue: autoQueue('plan-1') },
    queue_abort: abort,
  });
  const notice = (await eventsOf('gp', (l) => l.some((e) => e.data?.runId === 'run-2'))).find((e) => e.data?.runId);
  assert.deepEqual(notice.data, abort);
  // The dispatchers never show a command themselves: the master's socket, not the group's transport, shows none.
  assert.equal(events.filter((e) => e.id === 'gm' && e.data?.type === 'command').length, 0);
  await closeAll('gp', 'gm');
});

test('the master\'s own command comes back from the room to its group and page', async () => {
  const { code, master_token: token } = web.service.rooms.create();
  // The master's socket opened last is the group's transport, as on a leader whose group is the room alone.
  assert.deepEqual(await app.invoke('native_live_socket_open', { id: 'op', url: roomUrl(code) }), { ok: null });
  await eventsOf('op', (l) => words(l).includes('message:participants'));
  assert.deepEqual(await app.invoke('native_live_socket_open', { id: 'om', url: roomUrl(code, `&master_token=${token}`) }),
    { ok: null });
  await eventsOf('om', (l) => words(l).includes('message:participants'));
  const command = { type: 'command', command_id: 'own-1', action: { playing: false } };
  assert.deepEqual(await app.invoke('native_live_socket_send', { id: 'om', data: JSON.stringify(command) }), { ok: null });
  const back = (await eventsOf('om', (l) => l.some((e) => e.data?.command_id === 'own-1'))).filter(
    (e) => e.data?.command_id === 'own-1');
  assert.deepEqual(back.map((e) => [e.data.type, e.data.action]), [['command', { playing: false }]]);
  await closeAll('op', 'om');
});

test('an automatic start the room confirms, which this unbound member cannot play, is aborted to the room and the page', async () => {
  const { code, master_token: token } = web.service.rooms.create();
  const send = await masterAndMember(code, token, 'am', 'ap');
  // Another member of the room, on the plain listener, sees what the room relays.
  const seen = [];
  const observer = new WebSocket(`ws://127.0.0.1:${web.ports.http}/live-sessions/ws?code=${code}&name=Obs`);
  observer.addEventListener('message', (m) => seen.push(JSON.parse(m.data)));
  await new Promise((resolve, reject) => {
    observer.addEventListener('open', resolve);
    observer.addEventListener('error', reject);
  });

  // The room confirms only a start 200 ms to 1.4 s ahead: a member slower than that misses it, so a few
  // starts are tried, each under a new id.
  let runId;
  for (let n = 1; n <= 4 && !runId; ++n) {
    const id = `auto-${n}`;
    const action = {
      playing: true,
      confirmationRequired: true,
      entryIndex: 0,
      executeAt: web.service.clock.now() + 1000,
      queue: autoQueue('plan-a'),
    };
    await send({ type: 'command', command_id: id, action });
    await send({ type: 'confirm_start', command_id: id });
    for (const end = Date.now() + 5000; Date.now() < end && !runId; await new Promise((r) => setTimeout(r, 10))) {
      if (events.some((e) => e.id === 'ap' && e.data?.type === 'queue_aborted' && e.data.runId === id)) runId = id;
    }
  }
  assert.ok(runId, JSON.stringify(events.filter((e) => e.id === 'ap')));
  const local = events.find((e) => e.id === 'ap' && e.data?.type === 'queue_aborted' && e.data.runId === runId);
  assert.equal(local.data.planId, 'plan-a');
  assert.equal(local.data.entryId, 'plan-a:0');
  // The group's worker delivers the failure to the room, which relays it to every member.
  for (const end = Date.now() + 30_000; Date.now() < end; await new Promise((r) => setTimeout(r, 10))) {
    if (seen.some((m) => m.type === 'queue_aborted' && m.runId === runId)) break;
  }
  assert.deepEqual(seen.find((m) => m.type === 'queue_aborted' && m.runId === runId),
    { type: 'queue_aborted', runId, planId: 'plan-a', entryId: 'plan-a:0' });
  observer.close();
  await closeAll('ap', 'am');
});
