// A band's trial of the group when things go wrong, with the members in their own network namespaces,
// JACK dummy servers and capture clients (tests/group). One line per scenario, in order: a joint start with
// the clocks in step; a member's LAN link cut mid-song and restored; a joint start with the clocks set apart
// (-2.5 s, +1.3 s); a LAN member and a room member leaving mid-song and joining again; members whose starts
// come 20, 100 and 800 ms late; the hand-over at no break. Songs are silent but for a click every second, so
// a capture client's first frame after an arm shows where its song stands; every figure is against the
// leader's capture client on the machine's monotonic clock. No pages run here: a member's state is its
// engine's (`audio_status`: playing, position, set list, error) beside what its channels said.
//   cmake --build build/release --target gigwarden gw_first_frame
//   GIGWARDEN_BIN=build/release/gigwarden GW_FIRST_FRAME=build/release/tests/group/gw_first_frame \
//     tests/lan/netns-run -n 6 -- node --experimental-websocket bench/band_trial.mjs
import { loadavg } from 'node:os';
import { lanCommand, ms, roomUrl, writeClickSong, writeIndexedSong } from '../tests/group/band.mjs';
import { armAll, groupQueue, monoMs, spread, startGroup, until } from '../tests/group/group.mjs';
import { cutLink, restoreLink } from '../tests/group/faults.mjs';

const sleep = (t) => new Promise((resolve) => setTimeout(resolve, t));
const songSeconds = 40;
const clicks = Array.from({ length: songSeconds - 1 }, (_, k) => k + 1);
const clickSong = (path) => writeClickSong(path, songSeconds, clicks);
const longQueue = (id) => {
  const q = groupQueue(id);
  for (const e of q.entries) e.durationSeconds = songSeconds;
  return q;
};
const load = () => loadavg().map((l) => l.toFixed(1)).join(' ');
const say = (what, text) => console.log(`${what.padEnd(34)} ${text}`);
const list = (values) => values.map(ms).join(', ');

// A member's engine, briefly.
async function engine(m) {
  const s = await m.ok('audio_status').catch(() => null);
  if (!s) return 'gone';
  const parts = [s.playing ? 'playing' : 'stopped', `at ${s.position.toFixed(2)} s`];
  if (s.setlist_active) parts.push(`set list entry ${s.setlist_index}`);
  if (s.setlist_error) parts.push(`set list: ${s.setlist_error}`);
  if (s.error) parts.push(`error: ${s.error}`);
  return parts.join(', ');
}
const engines = async (group) => (await Promise.all(group.members.map(async (m) => `${m.role}: ${await engine(m)}`))).join(' | ');

// When each member heard the next click, against the leader, in ms: armed halfway between two clicks of a
// song started at `instant` (monotonic ms).
async function clickAgainstLeader(members, instant) {
  await sleep((1500 - ((monoMs() - instant) % 1000)) % 1000);
  const arms = await armAll(members);
  const heard = await until('the next click', () => {
    const firsts = members.map((m, k) => m.firstAfter(arms[k]));
    return firsts.every((f) => f !== undefined) && firsts;
  }, 5000).catch(() => null);
  return heard ? heard.map((at) => at - heard[0]) : null;
}

// A joint start (the leader's `native_group_start`): each member's first click against the instant.
async function jointStart(group, commandId) {
  await group.prepare();
  const arms = await armAll(group.members);
  const answer = group.start(commandId);
  const instant = await group.instantOf(commandId);
  const ended = await answer;
  if (!ended || !('ok' in ended)) throw new Error(`${commandId}: ${JSON.stringify(ended)}`);
  const heard = await until('the first click on every member', () => {
    const firsts = group.members.map((m, k) => m.firstAfter(arms[k]));
    return firsts.every((f) => f !== undefined) && firsts;
  }, 10_000);
  return { instant, offsets: heard.map((at) => at - instant - 1000) };
}

console.log(`band trial, load average ${load()}`);

// 1, 2: clocks in step; then B's LAN link is cut mid-song and restored.
{
  const group = await startGroup({ shifts: [0, 0, 0], roles: ['leader', 'lan', 'room'], queue: longQueue('trial'), writeGroupSong: clickSong });
  try {
    const { instant, offsets } = await jointStart(group, 'trial:1');
    say('joint start, clocks in step', `first click from the instant ${list(offsets)} (spread ${ms(spread(offsets))}); ${await engines(group)}`);
    const [A, B, C] = group.members;
    const from = B.events.length;
    const lan = (type) => B.eventsOf('local-session-event', (e) => e.type === type, from);
    cutLink(B);
    const cutAt = monoMs();
    await until('B reconnecting', () => lan('reconnecting').length > 0, 30_000).catch(() => null);
    const noticed = monoMs() - cutAt;
    const stopped = await until('B stopped', async () => !(await B.ok('audio_status')).playing, 10_000).catch(() => false);
    const after = (monoMs() - cutAt).toFixed(0);
    say('  link cut', `B noticed after ${noticed.toFixed(0)} ms, ${stopped ? `stopped after ${after} ms` : `still playing ${after} ms after the cut`}; ${await engines(group)}`);
    restoreLink(B);
    await until('B reconnected', () => lan('reconnected').length > 0, 60_000).catch(() => null);
    const back = lan('reconnected')[0];
    const offsetsAfter = await clickAgainstLeader([A, B, C], instant);
    say('  link restored', `B: "${back?.message ?? 'not reconnected'}"; ${await engines(group)}; ` +
      `clicks ${offsetsAfter ? list(offsetsAfter.slice(1)) : 'not heard'} from the leader's`);
    // A LAN member that leaves the running queue and joins again is handed the group's transport as it stands.
    await B.invoke('local_session_leave');
    const joined = await B.ok('local_session_join', { code: group.code, name: 'B', address: null });
    say('  LAN member left, joined again', `handed ${joined.transport?.command_id ?? 'nothing'}, playing ${joined.transport?.action?.playing}, ` +
      `queue abort: ${joined.transport?.queue_abort?.message ?? 'none'}; ${await engines(group)}`);
    await group.reset();
  } finally {
    await group.stop();
  }
}

// 3: clocks set apart; a LAN member and a room member leave mid-song and join the running song again.
{
  const group = await startGroup({ shifts: [0, -2500, 1300], roles: ['leader', 'lan', 'room'], queue: longQueue('apart'), writeGroupSong: clickSong });
  try {
    const { offsets } = await jointStart(group, 'apart:1');
    say('joint start, clocks -2.5/+1.3 s', `first click from the instant ${list(offsets)} (spread ${ms(spread(offsets))}); ${await engines(group)}`);
    await group.reset();

    // The leader plays the song as its page does: a transport on both channels, each member starting at the
    // instant it hears.
    const [A, B, C] = group.members;
    const { service } = group.band.web;
    const roomCommands = (m, from) => m.eventsOf('native-live-socket', (e) => e.id === 'room' && e.data?.type === 'command', from).map((e) => e.data);
    const monoOfNative = async (m, at) => {
      const native = await m.clock('local_session_clock');
      return native.monoMs + (at - native.nowMs);
    };
    const monoOfRoom = (at) => monoMs() + (at - service.clock.precise());
    for (const m of group.members) await m.ok('audio_load_stems', { stems: group.songs[0].stemSets[0] });
    const instant = monoMs() + 1500;
    const action = { type: 'transport', trackId: 'a', position: 0, playing: true, rate: 1 };
    const native = await A.clock('local_session_clock');
    await A.ok('local_session_send', { action: { ...action, executeAt: native.nowMs + (instant - native.monoMs) }, commandId: 'play:1' });
    const from = C.events.length;
    await group.roomSend(A, { type: 'command', command_id: 'play:1', action: { ...action, executeAt: service.clock.precise() + (instant - monoMs()) } });
    const heardB = (await lanCommand(B, 'play:1')).action;
    const heardC = await until('the play in the room', () => roomCommands(C, from).find((c) => c.command_id === 'play:1'));
    await Promise.all([
      group.joinRunning(A, action, instant),
      group.joinRunning(B, heardB, await monoOfNative(B, heardB.executeAt)),
      group.joinRunning(C, heardC.action, monoOfRoom(heardC.action.executeAt)),
    ]);
    await sleep(1000);
    say('song played by the pages\' way', `clicks ${list((await clickAgainstLeader(group.members, instant)).slice(1))} from the leader's`);

    await B.invoke('local_session_leave');
    await B.ok('audio_pause');
    await sleep(1500);
    const joined = await B.ok('local_session_join', { code: group.code, name: 'B', address: null });
    // B's clock is 2.5 s behind the leader's: what the join's one clock sample is off by.
    const sampleError = joined.clockOffset - 2500;
    const t = joined.transport.action;
    await group.joinRunning(B, t, await monoOfNative(B, t.executeAt));
    await until('B playing', async () => (await B.ok('audio_status')).playing, 10_000).catch(() => null);
    await sleep(1000);
    const lanBack = await clickAgainstLeader([A, B], instant);
    say('LAN member left and joined again', `landing ${lanBack ? ms(lanBack[1]) : 'no click heard'} from the leader ` +
      `(the join's clock sample ${ms(sampleError)} off); ${await engines(group)}`);

    await C.invoke('native_live_socket_close', { id: group.socketId });
    await C.ok('audio_pause');
    await sleep(1500);
    const reopened = C.events.length;
    await C.invoke('native_live_socket_open', { id: group.socketId, url: roomUrl(C, group.code) });
    const held = await until('the running song handed to C', () => roomCommands(C, reopened).find((c) => c.snapshot), 10_000);
    await group.joinRunning(C, held.action, monoOfRoom(held.action.executeAt));
    await until('C playing', async () => (await C.ok('audio_status')).playing, 10_000).catch(() => null);
    await sleep(1000);
    const roomBack = await clickAgainstLeader([A, C], instant);
    say('room member left and joined again', `landing ${roomBack ? ms(roomBack[1]) : 'no click heard'} from the leader; ${await engines(group)}`);
  } finally {
    await group.stop();
  }
}

// 4: members whose starts come late (their preparations ask for the start that long after the instant).
{
  const lateMs = [0, 20, 100, 800];
  const group = await startGroup({
    shifts: [0, -2500, 1300, 2500],
    roles: ['leader', 'lan', 'room', 'lan'],
    queue: longQueue('late'),
    env: lateMs.map((late) => (late ? { GW_TEST_START_LATE_MS: String(late) } : {})),
    writeGroupSong: clickSong,
  });
  try {
    const { instant, offsets } = await jointStart(group, 'late:1');
    const later = await clickAgainstLeader(group.members, instant + 3000);
    say('members late by 0/20/100/800 ms', `first click from the instant ${list(offsets)}; a later click from the leader's ${later ? list(later.slice(1)) : 'not heard'}; ${await engines(group)}`);
    await group.reset();
  } finally {
    await group.stop();
  }
}

// 5: two songs with no break between them, their frames naming themselves.
{
  const seamSeconds = 3;
  const queue = groupQueue('seam');
  for (const e of queue.entries) e.breakAfterSec = 0;
  const group = await startGroup({
    shifts: [0, -2500, 1300],
    roles: ['leader', 'lan', 'room'],
    queue,
    writeGroupSong: (path, k) => writeIndexedSong(path, seamSeconds, k === 0 ? 0.25 : 0.5),
  });
  try {
    await group.prepare();
    const watches = await Promise.all(group.members.map((m) => m.armSeam()));
    const answer = await group.start('seam:1');
    if (!answer || !('ok' in answer)) throw new Error(`seam start: ${JSON.stringify(answer)}`);
    const seams = await until('the seam on every member', () => {
      const found = group.members.map((m, k) => m.seamOf(watches[k]));
      return found.every(Boolean) && found;
    }, 15_000);
    const at = seams.map((s) => s.at);
    say('break 0 hand-over', `${seams.map((s) => `${s.last} -> ${s.first} (${s.gap} between)`).join(', ')}; ` +
      `next song's first frames ${list(at.map((t) => t - at[0]))} (spread ${ms(spread(at))}); ${await engines(group)}`);
    await group.reset();
  } finally {
    await group.stop();
  }
}

console.log(`band trial done, load average ${load()}`);
