// A joint start meets the faults of a stage: a peer killed, the leader hung, a link pulled, the leader
// restarted. The band (group.mjs): the leader hosts the LAN session and is the room's master, B is a LAN
// peer, C is in the room only, each with its own JACK server, capture client and a clock set apart from
// the others. Whatever fails, nobody plays alone. The cases run in order on one band; the kill comes last.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { groupQueue, startGroup, until } from './group.mjs';
import { cutLink, freeze, kill, restart, restoreLink, thaw } from './faults.mjs';
import { monoMs, roomUrl } from './band.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const RECOVERY = 'Связь восстановлена. Повторно подготовьте группу перед запуском.';
const QUEUE_CANCELLED = 'Автоматические переходы группы отменены из-за потери связи или отказа подготовки.';
const CANCELLED_BEFORE_INSTANT = 'Запуск отменён до общего срока';

// Entries long enough that a transition falls well after a lapse: the first song's file lasts 3 s, its
// entry 6 s, so the second song is due 6.5 s after the first.
const queue = (() => {
  const q = groupQueue('faults');
  for (const e of q.entries) e.durationSeconds = 6;
  return q;
})();

let group;
let A;
let B;
let C;

before(async () => {
  group = await startGroup({ shifts: [0, -2500, 1300], roles: ['leader', 'lan', 'room'], queue });
  [A, B, C] = group.members;
});

after(async () => {
  await group?.stop();
});

const lanEvents = (member, type, from = 0) => member.eventsOf('local-session-event', (e) => e.type === type, from);
const roomMessages = (member, from = 0) =>
  member.eventsOf('native-live-socket', (e) => e.id === 'room' && e.data, from).map((e) => e.data);
const status = (member) => member.ok('audio_status');
const rooms = () => group.band.web.service.rooms;

let nextId = 100;
const startHeard = async () => {
  const commandId = `ui:${++nextId}`;
  return { ...(await group.startHeard(commandId)), commandId };
};

// A start of the leader that the room has confirmed: the leader now only waits for the instant. Resolves
// with its command id and its answer to come.
async function startConfirmed() {
  const commandId = `ui:${++nextId}`;
  const answer = group.start(commandId);
  let ended;
  answer.then((a) => { ended = a; });
  await until(`${commandId} confirmed`, () => {
    if (ended) throw new Error(`${commandId} ended before its confirmation: ${JSON.stringify(ended)}`);
    return roomMessages(A).some((m) => m.type === 'start_confirmation' && m.command_id === commandId && m.accepted);
  });
  return { commandId, answer };
}

// Stops of an aborted start on `member` since `from`: the LAN's commands and the room's.
const stopsOn = (member, from) => [
  ...lanEvents(member, 'command', from),
  ...roomMessages(member, from).filter((m) => m.type === 'command'),
].filter((c) => String(c.command_id).startsWith('native-cancel-') && c.action?.playing === false).map((c) => c.command_id);

// A plain transport of the leader's page on both channels, a minute ahead (of its native clock on the LAN,
// of the room's clock in the room): no start falls within the case.
async function send(commandId, playing) {
  const action = (executeAt) => ({ type: 'transport', trackId: 'a', position: 0, playing, rate: 1, executeAt: executeAt + 60_000 });
  assert.deepEqual(await A.invoke('local_session_send', { action: action(await group.nativeNow()), commandId }), { ok: null });
  await group.roomSend(A, { type: 'command', command_id: commandId, action: action(group.band.web.service.clock.precise()) });
}
// What `member`'s page got since `from` of the command `commandId`: ["command"] when it came through,
// ["notice", text] when only the recovery notice did; over the LAN for B, from the room for C.
function arrival(member, commandId, from) {
  const seen = member === B
    ? member.eventsOf('local-session-event', () => true, from)
    : roomMessages(member, from);
  const command = seen.find((e) => e.type === 'command' && e.command_id === commandId);
  const notice = seen.find((e) => e.type === 'recovery_snapshot' && e.transport?.command_id === commandId);
  return [...(command ? ['command'] : []), ...(notice ? ['notice', notice.message] : [])];
}

// B loses its LAN, C its room: a LAN peer notices within seconds, a live socket after 35 s of silence.
test('members\' links cut and restored: only a stop passes until one is admitted, then the band starts together', async () => {
  await group.prepare();
  const from = [B.events.length, C.events.length];
  const socketEvents = (type) => C.eventsOf('native-live-socket', (e) => e.event === type, from[1]);
  cutLink(B);
  cutLink(C);
  await until('B reconnecting', () => lanEvents(B, 'reconnecting', from[0]).length > 0, 60_000);
  await until('C reconnecting', () => socketEvents('reconnecting').length > 0, 90_000);
  restoreLink(B);
  restoreLink(C);
  await until('B reconnected', () => lanEvents(B, 'reconnected', from[0]).length > 0, 90_000);
  assert.equal(lanEvents(B, 'reconnected', from[0])[0].message, RECOVERY);
  await until('C welcomed again', () => roomMessages(C, from[1]).some((m) => m.type === 'welcome' && m.resumed === true), 90_000);
  const back = [B.events.length, C.events.length];

  // A play reaches B and C only as the notice; a stop is admitted; after it a play passes again.
  const arrivals = async (commandId, playing) => {
    await send(commandId, playing);
    const got = () => [B, C].map((m, k) => arrival(m, commandId, back[k]));
    await until(`${commandId} on B and C`, () => got().every((a) => a.length > 0));
    return got();
  };
  assert.deepEqual(await arrivals('ui:10', true), [['notice', RECOVERY], ['notice', RECOVERY]]);
  assert.deepEqual(await arrivals('ui:11', false), [['command'], ['command']]);
  assert.deepEqual(await arrivals('ui:12', true), [['command'], ['command']]);

  // Prepared again, B and C start with the band.
  await group.prepare();
  const heard = await startHeard();
  assert.deepEqual(heard.answer, { ok: null });
  await group.reset();
});

test('the leader frozen 2 s after a start: the members\' confirmations lapse and the next song does not start', async () => {
  await group.prepare();
  const heard = await startHeard();
  const run = heard.commandId;
  assert.deepEqual(heard.answer, { ok: null });
  await sleep(2000);
  const from = group.members.map((m) => m.events.length);
  const frozenAt = monoMs();
  await freeze(A);
  try {
    // B and C lose the leader's confirmation 1.5 s after its last renewal (at most 300 ms before the freeze),
    // long before the first entry ends at 6 s. The bounds tell that lapse from a failure at once or from a
    // lost link (6 s of silence), not load.
    for (const m of [B, C]) {
      await until(`the set list's failure on ${m.ns}`, async () => (await status(m)).setlist_error === QUEUE_CANCELLED);
      const lapse = monoMs() - frozenAt;
      console.log(`${m.ns}: the set list failed ${lapse.toFixed(0)} ms after the freeze`);
      assert.ok(lapse > 1100 && lapse < 4500, `${lapse} ms`);
    }
  } finally {
    await thaw(A);
  }
  // The second song would sound 6.5 s after the first plus its lead-in: B and C stay silent past it, armed
  // once the first song's sound is over.
  const level = 2500;
  const due = Math.max(...heard.frames) + 6500 + 500;
  await until('the first song\'s sound over', () => heard.frames.every((f) => monoMs() > f + level + 100), 30_000);
  const arms = await Promise.all([B, C].map((m) => m.arm()));
  await until('the second song\'s instant long past', () => monoMs() > due + 2000, 30_000);
  assert.deepEqual([B, C].filter((m, k) => m.firstAfter(arms[k]) !== undefined).map((m) => m.ns), []);
  for (const m of [B, C]) assert.equal((await status(m)).track_id, 'a');
  // The queue failure reaches every member once on each of its channels: A on both, B on the LAN, C in the
  // room. A late copy would come from the group worker's resending, every 100 ms: a second is ample.
  const notices = (m, k) => [
    ...lanEvents(m, 'queue_aborted', from[k]).map((e) => ['lan', e.runId, e.message]),
    ...roomMessages(m, from[k]).filter((e) => e.type === 'queue_aborted').map((e) => ['room', e.runId]),
  ];
  const expected = [
    [['lan', run, QUEUE_CANCELLED], ['room', run]],
    [['lan', run, QUEUE_CANCELLED]],
    [['room', run]],
  ];
  await until('the queue failure on every member', () => group.members.every((m, k) => notices(m, k).length >= expected[k].length));
  await sleep(1000);
  assert.deepEqual(group.members.map(notices), expected);
  await group.reset();
});

// The leader withdraws a start it began: cancelled while the band waits for the instant.
async function abortedStart() {
  const from = group.members.map((m) => m.events.length);
  const arms = await Promise.all(group.members.map((m) => m.arm()));
  const { commandId, answer } = await startConfirmed();
  assert.deepEqual(await A.invoke('native_group_start_cancel', { commandId }), { ok: null });
  assert.deepEqual(await answer, { error: CANCELLED_BEFORE_INSTANT });
  for (const m of [B, C]) {
    await until(`the stop of ${commandId} on ${m.ns}`, () => stopsOn(m, from[group.members.indexOf(m)]).length > 0);
  }
  assert.deepEqual(await group.silentFor(arms, 2000), []);
  return stopsOn(B, from[1])[0];
}

test('the leader restarted, then a start aborted: the stop reaches every member', async () => {
  await group.prepare();
  const first = await abortedStart();

  await restart(A, group.band.song, 'SIGKILL');
  // The same group again: the leader hosts the same code and takes the room back as its master.
  group.operation = (await A.ok('local_session_host', { code: group.code, name: 'Leader' })).operation;
  await B.ok('local_session_join', { code: group.code, name: 'B', address: null });
  const token = rooms().rooms.get(group.code).masterToken;
  assert.deepEqual(await A.invoke('native_live_socket_open',
    { id: 'room', url: roomUrl(A, group.code, `&master_token=${token}`) }), { ok: null });
  await until('A back in the room', () => rooms().status(group.code).participants.length === 2);
  await group.prepare();
  const second = await abortedStart();
  console.log(`the leader's stops before and after its restart: ${first}, ${second}`);
  // Only the leader's program ended, by the test's hand.
  assert.deepEqual(group.members.map((m) => m.eventsOf('program-exit').map((e) => e.signal)), [['SIGKILL'], [], []]);
  await group.reset();
});

test('a peer killed while the band waits for the instant: nobody plays', async () => {
  await group.prepare();
  const arms = await Promise.all(group.members.map((m) => m.arm()));
  const { answer } = await startConfirmed();
  await kill(B);
  assert.deepEqual(await answer, { error: CANCELLED_BEFORE_INSTANT });
  // The instant was under a second after the confirmation; A and C stay silent well beyond it.
  assert.deepEqual(await group.silentFor(arms, 3000), []);
});

