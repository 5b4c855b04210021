// A joint start meets the faults of a stage: a member killed, the leader hung, a link pulled, the leader
// restarted. A band of three programs (band.mjs), each with its own JACK server and capture client: the
// leader hosts the LAN session and is the room's master, member B is a LAN peer, member C is in the room
// only. Whatever fails, nobody plays alone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { armAll, soundedSince, startBand, roomUrl, until } from './band.mjs';
import { cutLink, freeze, kill, restart, restoreLink, thaw } from './faults.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const RECOVERY = 'Связь восстановлена. Повторно подготовьте группу перед запуском.';
const QUEUE_CANCELLED = 'Автоматические переходы группы отменены из-за потери связи или отказа подготовки.';

let band;
let A;
let B;
let C;

before(async () => {
  band = await startBand([0, -2500, 1300]);
  [A, B, C] = band.members;
});

after(async () => {
  await band?.stop();
});

// Two 4 s songs played one after the other without a break.
const plan = (id) => ({
  version: 1,
  id,
  autoAdvance: true,
  entries: [0, 1].map((k) => ({
    entryId: `${id}:${k}`, trackId: `song${k}`, durationSeconds: 4, startSeconds: 0, rate: 1, breakAfterSec: 0,
  })),
});
const songs = (queue) => queue.entries.map((e, k) => ({
  entryIndex: k,
  trackId: e.trackId,
  groupPlanId: queue.id,
  stemSets: [[{ id: 'all', path: band.song, enabled: true, volume: 1, outputId: 'main' }]],
  plan: { trackId: e.trackId, durationSeconds: 4, blocks: [] },
  playbackRate: 1,
  offsetMs: 0,
  backingVolume: 1,
  breakAfterSec: 0,
  midi: [],
  loadMidi: [],
  presets: [],
}));
const readyFor = (queue) => ({ planId: queue.id, entryId: queue.entries[0].entryId, queuePrepared: true });

// The socket's messages from the room as `member`'s page hears them.
const roomMessages = (member, from = 0) => member.eventsOf('native-live-socket', (e) => e.id === 'room' && e.data, from)
  .map((e) => (typeof e.data === 'string' ? JSON.parse(e.data) : e.data));
const lanEvents = (member, type, from = 0) => member.eventsOf('local-session-event', (e) => e.type === type, from);

// The group of this band on a fresh room: the set list loaded natively and bound on every member, every
// member ready. Resolves with what a start needs.
async function formGroup(planId) {
  const queue = plan(planId);
  const { code, master_token: token } = band.web.service.rooms.create();
  const hosted = await A.ok('local_session_host', { code, name: 'Leader' });
  await B.ok('local_session_join', { code, name: 'B', address: null });
  assert.deepEqual(await A.invoke('native_live_socket_open', { id: 'room', url: roomUrl(A, code, `&master_token=${token}`) }), { ok: null });
  assert.deepEqual(await C.invoke('native_live_socket_open', { id: 'room', url: roomUrl(C, code) }), { ok: null });
  await until('A and C in the room', () => band.web.service.rooms.status(code).participants.length === 2);
  const group = { code, token, queue, operation: hosted.operation };
  for (const m of band.members) await prepare(m, group);
  return group;
}

// `member` loads the group's set list natively, binds it and tells its channel it is ready.
async function prepare(member, group) {
  const { code, queue } = group;
  const generation = await member.ok('audio_setlist', { songs: songs(queue) });
  await member.ok('native_group_bind', { code, queue, songs: songs(queue), generation });
  if (member === B) {
    await B.ok('local_session_ready', { ready: true, readyFor: readyFor(queue) });
    await until('B ready on the LAN', () => lanEvents(A, 'participants').at(-1)?.participants.every((p) => p.master || p.ready));
  } else if (member === C) {
    await C.ok('native_live_socket_send', { id: 'room', data: JSON.stringify({ type: 'ready', ready: true, readyFor: readyFor(queue) }) });
    await until('C ready in the room', () => band.web.service.rooms.status(code).participants.every((p) => p.master || p.ready));
  }
}

async function leaveGroup() {
  for (const m of band.members) {
    if (m.exited) continue;
    await m.invoke('native_group_unbind');
    await m.invoke('native_live_socket_close', { id: 'room' });
    await m.invoke('local_session_leave');
    await m.invoke('audio_cancel_setlist');
  }
}

const startAction = (queue) => ({
  type: 'transport', trackId: queue.entries[0].trackId, position: 0, playing: true, rate: 1, executeAt: 0,
  queue, entryIndex: 0,
});
const groupStart = (group, commandId) => A.invoke('native_group_start', {
  socketId: 'room', lanOperation: group.operation, commandId, action: startAction(group.queue),
});
// The room has published the start (its release): the instant is under a second away.
const released = (group, commandId) => until(`${commandId} released`, () =>
  band.web.service.rooms.rooms.get(group.code)?.snapshot?.command_id === commandId);

test('a peer killed while the band waits for the instant: nobody plays', async () => {
  const group = await formGroup('kill');
  const arms = await armAll(band.members);
  const answer = groupStart(group, 'ui:1');
  await released(group, 'ui:1');
  await kill(B);
  console.log('start answer:', JSON.stringify(await answer));
  assert.ok('error' in (await answer));
  // The instant was at most a second after the release; the members stay silent well beyond it.
  await sleep(3000);
  assert.deepEqual(soundedSince([A, C], [arms[0], arms[2]]).map((m) => m.ns), []);
  await leaveGroup();
});

// Every event of `member` from `from` on whose text holds `text` (a command id, say), whichever channel
// brought it.
const eventsWith = (member, text, from = 0) => member.events.slice(from).filter((e) => JSON.stringify(e.payload).includes(text));
const status = (member) => member.ok('audio_status');

test('the leader frozen 2 s after a start: the members\' confirmations lapse and the next song does not start', async () => {
  const group = await formGroup('freeze');
  const arms = await armAll(band.members);
  assert.deepEqual(await groupStart(group, 'ui:2'), { ok: null });
  await until('the song on every member', () => soundedSince(band.members, arms).length === 3);
  await sleep(2000);
  const from = band.members.map((m) => m.events.length);
  await freeze(A);
  try {
    // The members' confirmations run out 1.5 s after the last renewal, before the first song ends at 4 s.
    for (const m of [B, C]) {
      await until(`the set list's failure on ${m.ns}`, async () => (await status(m)).setlist_error === QUEUE_CANCELLED);
    }
    await until('the first song over on B and C', async () => !(await status(B)).playing && !(await status(C)).playing);
    for (const m of [B, C]) assert.equal((await status(m)).track_id, group.queue.entries[0].trackId);
  } finally {
    await thaw(A);
  }
  await sleep(3000);
  for (const [k, m] of band.members.entries()) {
    console.log(m.ns, JSON.stringify(m.events.slice(from[k]).filter((e) => JSON.stringify(e.payload).includes('abort'))));
  }
  await leaveGroup();
});

// A plain transport of the leader's page, `ahead` ms ahead on its native clock.
async function send(commandId, playing, ahead = 60_000) {
  const executeAt = (await A.ok('local_session_clock')).nowMs + ahead;
  const action = { type: 'transport', trackId: 'song0', position: 0, playing, rate: 1, executeAt };
  assert.deepEqual(await A.invoke('local_session_send', { action, commandId }), { ok: null });
}
const commandOn = (member, commandId, from) =>
  lanEvents(member, 'command', from).find((e) => e.command_id === commandId);
const noticeOf = (member, commandId, from) =>
  lanEvents(member, 'recovery_snapshot', from).find((e) => e.transport?.command_id === commandId);

test('a member\'s link cut and restored: only a stop passes until one is admitted, then the band starts together', async () => {
  const group = await formGroup('link');
  const before = B.events.length;
  cutLink(B);
  await until('B reconnecting', () => lanEvents(B, 'reconnecting', before).length > 0, 60_000);
  restoreLink(B);
  await until('B reconnected', () => lanEvents(B, 'reconnected', before).length > 0, 90_000);
  const back = B.events.length;
  assert.equal(lanEvents(B, 'reconnected', before)[0].message, RECOVERY);

  // A play reaches B only as the notice; a stop is admitted; after it plays pass again.
  await send('ui:10', true);
  await until('the notice of ui:10', () => noticeOf(B, 'ui:10', back));
  assert.equal(noticeOf(B, 'ui:10', back).message, RECOVERY);
  await send('ui:11', false);
  await until('ui:11 on B', () => commandOn(B, 'ui:11', back));
  await send('ui:12', true);
  await until('ui:12 on B', () => commandOn(B, 'ui:12', back));
  await send('ui:13', false);
  await until('ui:13 on B', () => commandOn(B, 'ui:13', back));
  assert.equal(commandOn(B, 'ui:10', back), undefined);
  assert.equal(lanEvents(B, 'recovery_snapshot', back).filter((e) => e.transport?.command_id !== 'ui:10').length <= 1, true);

  // Prepared again, B starts with the band.
  await prepare(B, group);
  const arms = await armAll(band.members);
  assert.deepEqual(await groupStart(group, 'ui:14'), { ok: null });
  await until('the song on every member', () => soundedSince(band.members, arms).length === 3);
  await leaveGroup();
});

// The leader's stop of an aborted start, on `member`: the LAN's command or the room's.
const stopsOn = (member, from) => member.events.slice(from).map((e) => e.payload).flatMap((p) => {
  const command = p?.type === 'command' ? p : p?.data?.type === 'command' ? p.data : null;
  return command && String(command.command_id).startsWith('native-cancel-') && command.action?.playing === false
    ? [command.command_id] : [];
});

test('the leader restarted, then a start aborted: the stop reaches every member', async () => {
  const group = await formGroup('restart');
  // The leader gives up a start once before its restart, so the members have seen its stops.
  const abort = async (commandId) => {
    const from = band.members.map((m) => m.events.length);
    const arms = await armAll(band.members);
    const answer = groupStart(group, commandId);
    await released(group, commandId);
    assert.deepEqual(await A.invoke('native_group_start_cancel', { commandId }), { ok: null });
    assert.deepEqual(await answer, { error: 'Запуск отменён до общего срока' });
    for (const [k, m] of [B, C].entries()) {
      await until(`the stop of ${commandId} on ${m.ns}`, () => stopsOn(m, from[k + 1]).length > 0);
    }
    await sleep(2000);
    assert.deepEqual(soundedSince(band.members, arms).map((m) => m.ns), []);
    return stopsOn(B, from[1])[0];
  };
  const first = await abort('ui:20');

  const from = await restart(A, band.song, 'SIGKILL');
  // The same group again: the leader hosts the same code and takes the room back as its master.
  const hosted = await A.ok('local_session_host', { code: group.code, name: 'Leader' });
  group.operation = hosted.operation;
  await B.ok('local_session_join', { code: group.code, name: 'B', address: null });
  assert.deepEqual(await A.invoke('native_live_socket_open',
    { id: 'room', url: roomUrl(A, group.code, `&master_token=${group.token}`) }), { ok: null });
  await until('A back in the room', () => band.web.service.rooms.status(group.code).participants.length === 2);
  for (const m of band.members) await prepare(m, group);
  const second = await abort('ui:21');
  console.log(`stops before and after the restart: ${first}, ${second} (events from ${from})`);
  await leaveGroup();
});
