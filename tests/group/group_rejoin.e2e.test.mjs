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

const songSeconds = 90;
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

// The leader's play, 1.5 s ahead, on both channels; every member starts at the instant it hears.
let plays = 0;
async function play() {
  for (const m of group.members) await m.ok('audio_pause');
  instant = monoMs() + 1500;
  const action = { type: 'transport', trackId: 'a', position: 0, playing: true, rate: 1 };
  const commandId = `play:${++plays}`;
  const native = await A.clock('local_session_clock');
  await A.ok('local_session_send', { action: { ...action, executeAt: native.nowMs + (instant - native.monoMs) }, commandId });
  const from = C.events.length;
  const executeAt = group.band.web.service.clock.precise() + (instant - monoMs());
  await group.roomSend(A, { type: 'command', command_id: commandId, action: { ...action, executeAt } });
  const heardB = (await lanCommand(B, commandId)).action;
  const heardC = await until('the play in the room', () => roomCommands(C, from).find((c) => c.command_id === commandId));
  await Promise.all([
    group.joinRunning(A, action, instant),
    group.joinRunning(B, heardB, await monoOfNative(B, heardB.executeAt)),
    group.joinRunning(C, heardC.action, monoOfRoom(heardC.action.executeAt)),
  ]);
}

before(async () => {
  group = await startGroup({
    shifts: [0, -2500, 1300],
    roles: ['leader', 'lan', 'room'],
    writeGroupSong: (path) => writeClickSong(path, songSeconds, Array.from({ length: songSeconds - 1 }, (_, k) => k + 1)),
  });
  [A, B, C] = group.members;
  for (const m of group.members) await m.ok('audio_load_stems', { stems: group.songs[0].stemSets[0] });
});

after(async () => {
  await group?.stop();
});

// Where each of `members` stands against the leader, in ms: when it heard a click against when the leader
// heard the same one, armed halfway between two clicks once every one of them has played for a second; the
// median of three clicks, since on a shared machine one click's dating may be a millisecond or two out.
// A click heard a second or more apart from the leader's is not the same click (a member silent for a
// moment): that arm is tried again.
async function clickAgainstLeader(members) {
  await until('playing again', async () => (await Promise.all(members.map((m) => m.ok('audio_status')))).every((s) => s.playing));
  await sleep(1000);
  const rounds = [];
  for (let tries = 0; rounds.length < 3; tries++) {
    if (tries === 6) assert.fail(`no three clicks heard alike: ${JSON.stringify(rounds)}`);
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
    const offsets = heard.slice(1).map((at) => at - heard[0]);
    if (offsets.every((o) => Math.abs(o) < 500)) rounds.push(offsets);
    else console.log(`not the leader's click: ${offsets.map(ms).join(', ')}`);
  }
  console.log(`  three clicks: ${rounds.map((r) => r.map(ms).join(', ')).join(' / ')}`);
  return members.map((_, k) => rounds.map((r) => r[k]).sort((x, y) => x - y)[1]);
}

// Each case takes `m` out of the running song and back, and resolves with the transport `m` was handed and
// its instant on the machine's monotonic clock.
const cases = [
  ['a LAN member leaves and joins again', () => B, async () => {
    assert.deepEqual(await B.invoke('local_session_leave'), { ok: null });
    await B.ok('audio_pause');
    await sleep(1500);
    const joined = await B.ok('local_session_join', { code: group.code, name: 'B', address: null });
    // Its clock is 2.5 s behind the leader's: the join's one clock sample is off by what this shows.
    console.log(`  the join's clock offset ${ms(joined.clockOffset - 2500)} from the true one`);
    const { action } = joined.transport;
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

// The machine is shared while this runs: a case gets three tries, and a fault of the program (a member a
// cycle or more off, or silent) misses all three. A start on a loaded machine may land a few milliseconds
// off, the leader's too, which every landing is measured against: a try after the first starts the band
// again first.
async function tries(what, attempt) {
  const seen = [];
  for (let i = 0; i < 3; i++) {
    const offsets = await attempt(i);
    console.log(`${what}: clicks ${offsets.map(ms).join(', ')} from the leader's`);
    if (offsets.every((o) => Math.abs(o) < withinMs)) return;
    seen.push(`[${offsets.map(ms).join(', ')}]`);
  }
  assert.fail(`${what}: beyond ${withinMs} ms of the leader's click in every try: ${seen.join(' ')}`);
}

test('the band plays together', async () => {
  await tries('the band', async () => {
    await play();
    return clickAgainstLeader([B, C]);
  });
});

for (const [name, who, away] of cases) {
  test(`${name} mid-song: it lands on the leader's beat`, async () => {
    const m = who();
    await tries(name, async (i) => {
      if (i > 0) await play();
      const { action, monoAt } = await away();
      assert.equal(action.playing, true);
      await group.joinRunning(m, action, monoAt);
      return clickAgainstLeader([m]);
    });
  });
}
