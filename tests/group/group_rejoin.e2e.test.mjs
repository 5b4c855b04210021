// A member who comes back to a running song lands where the leader stands, within what a joint start holds.
// Measured where the song stands, not by first sound: the song is silent but for a click every second, and
// once the member plays again every member's capture client notes when it heard the next click. The band
// (group.mjs): a leader that hosts the LAN session and is the room's master, a LAN peer and a room-only
// member, each with its own JACK server and a clock set apart from the others. The leader plays the song as
// its page does (a transport on both channels, each member starting at the instant it hears); a member
// that comes back takes up the running transport it is handed as its page does (group.mjs `joinRunning`).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { armAll, monoMs, ms, startGroup, until } from './group.mjs';
import { lanCommand, roomUrl, writeClickSong } from './band.mjs';
import { restart } from './faults.mjs';

const songSeconds = 60;
const withinMs = 2;

let group;
let A;
let B;
let C;
let instant;

const sleep = (t) => new Promise((resolve) => setTimeout(resolve, t));
const roomCommands = (m, from) =>
  m.eventsOf('native-live-socket', (e) => e.id === 'room' && e.data?.type === 'command', from).map((e) => e.data);
const clickPath = () => group.songs[0].stemSets[0][0].path;

// `m`'s native reading of `executeAt` on the machine's monotonic clock.
const monoOfNative = async (m, executeAt) => {
  const native = await m.clock('local_session_clock');
  return native.monoMs + (executeAt - native.nowMs);
};
const monoOfRoom = (executeAt) => monoMs() + (executeAt - group.band.web.service.clock.precise());

before(async () => {
  group = await startGroup({
    shifts: [0, -2500, 1300],
    roles: ['leader', 'lan', 'room'],
    writeGroupSong: (path) => writeClickSong(path, songSeconds, Array.from({ length: songSeconds - 1 }, (_, k) => k + 1)),
  });
  [A, B, C] = group.members;
  for (const m of group.members) await m.ok('audio_load_stems', { stems: group.songs[0].stemSets[0] });
  // The leader's play, 1.5 s ahead, on both channels.
  instant = monoMs() + 1500;
  const action = { type: 'transport', trackId: 'a', position: 0, playing: true, rate: 1 };
  const commandId = 'play:1';
  const native = await A.clock('local_session_clock');
  await A.ok('local_session_send', { action: { ...action, executeAt: native.nowMs + (instant - native.monoMs) }, commandId });
  const from = C.events.length;
  await group.roomSend(A, { type: 'command', command_id: commandId, action: { ...action, executeAt: group.band.web.service.clock.precise() + (instant - monoMs()) } });
  const heardB = (await lanCommand(B, commandId)).action;
  const heardC = await until('the play in the room', () => roomCommands(C, from).find((c) => c.command_id === commandId));
  await Promise.all([
    group.joinRunning(A, action, instant),
    group.joinRunning(B, heardB, await monoOfNative(B, heardB.executeAt)),
    group.joinRunning(C, heardC.action, monoOfRoom(heardC.action.executeAt)),
  ]);
});

after(async () => {
  await group?.stop();
});

// When each of `members` heard the same click as the leader, against the leader, in ms: armed halfway
// between two clicks, once every one of them has played for a second.
async function clickAgainstLeader(members) {
  await until('playing again', async () => (await Promise.all(members.map((m) => m.ok('audio_status')))).every((s) => s.playing));
  await sleep(1000);
  await sleep((1500 - ((monoMs() - instant) % 1000)) % 1000);
  const all = [A, ...members];
  const arms = await armAll(all);
  const heard = await until('the next click', () => {
    const firsts = all.map((m, k) => m.firstAfter(arms[k]));
    return firsts.every((f) => f !== undefined) && firsts;
  }, 5000).catch(async (error) => {
    const seen = await Promise.all(all.map(async (m, k) => {
      const { playing, position, error: why } = await m.ok('audio_status');
      return `${m.ns}: heard ${m.firstAfter(arms[k])}, playing ${playing} at ${position} (${why})`;
    }));
    throw new Error(`${error.message}: ${seen.join('; ')}`);
  });
  return heard.slice(1).map((at) => at - heard[0]);
}

// Each case takes `m` out of the running song and back, and resolves with the transport `m` was handed and
// its instant on the machine's monotonic clock.
const cases = [
  ['a LAN member leaves and joins again', () => B, async () => {
    assert.deepEqual(await B.invoke('local_session_leave'), { ok: null });
    await B.ok('audio_pause');
    await sleep(1500);
    const { action } = (await B.ok('local_session_join', { code: group.code, name: 'B', address: null })).transport;
    return { action, monoAt: await monoOfNative(B, action.executeAt) };
  }],
  ['a room member leaves and joins again', () => C, async () => {
    assert.deepEqual(await C.invoke('native_live_socket_close', { id: group.socketId }), { ok: null });
    await C.ok('audio_pause');
    await sleep(1500);
    const from = C.events.length;
    assert.deepEqual(await C.invoke('native_live_socket_open', { id: group.socketId, url: roomUrl(C, group.code) }), { ok: null });
    const { action } = await until('the running song handed to the member', () => roomCommands(C, from).find((c) => c.snapshot));
    return { action, monoAt: monoOfRoom(action.executeAt) };
  }],
  ["a LAN member's program restarted", () => B, async () => {
    await restart(B, clickPath());
    const { action } = (await B.ok('local_session_join', { code: group.code, name: 'B', address: null })).transport;
    return { action, monoAt: await monoOfNative(B, action.executeAt) };
  }],
];

test('the band plays together', async () => {
  const offsets = await clickAgainstLeader([B, C]);
  console.log(`the band: clicks ${offsets.map(ms).join(', ')} from the leader's`);
  assert.ok(offsets.every((o) => Math.abs(o) < withinMs), offsets.map(ms).join(', '));
});

for (const [name, who, away] of cases) {
  test(`${name} mid-song: it lands on the leader's beat`, async () => {
    const m = who();
    const { action, monoAt } = await away();
    assert.equal(action.playing, true);
    await group.joinRunning(m, action, monoAt);
    const [landing] = await clickAgainstLeader([m]);
    console.log(`${name}: click ${ms(landing)} from the leader's`);
    assert.ok(Math.abs(landing) < withinMs, `${ms(landing)} from the leader's click`);
  });
}
