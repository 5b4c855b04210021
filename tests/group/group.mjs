// A band set up for the joint start (on tests/group/band.mjs): one leader that hosts the LAN session and is
// the room's master, and members that are LAN peers, room-only members or both, all under one six-digit
// code. Every member plays the group's native set list on its capture client, binds it to its group and
// reports itself ready on its channels, as a member's page does; the leader then calls
// `native_group_start`. Helpers compare the first frames of the members.
//
//   const group = await startGroup({ shifts: [0, -2500, 1300], roles: ['leader', 'lan', 'room'] });
//   await group.prepare();                        // set lists, bindings and readiness on every member
//   const heard = await group.startHeard('run:1'); // the leader's answer and each member's song start
//   await group.reset();                          // everyone stopped, song back at its start
//   await group.stop();
import { join } from 'node:path';
import { armAll, figures, lanCommand, leadInMs, monoMs, ms, roomUrl, soundedSince, spread, startBand, until, writeSong } from './band.mjs';

export { armAll, figures, monoMs, ms, soundedSince, spread, until };

const sleep = (t) => new Promise((resolve) => setTimeout(resolve, t));

// Two songs of 3 s: the lead-in, 2 s of level, 0.5 s of silence; half a second of break between them.
export const songSeconds = 3;
export const songTailMs = 500;
export const breakSeconds = 0.5;
// When the second song's first frame is due after the first's (the first song's start to the second's).
export const secondSongAfterMs = (songSeconds + breakSeconds) * 1000;

// The group's queue: entries "a" and "b" that advance by themselves.
export function groupQueue(id = 'gs-plan') {
  const entry = (k, trackId) => ({
    entryId: `${id}:${k}`, trackId, durationSeconds: songSeconds, startSeconds: 0, rate: 1, breakAfterSec: breakSeconds,
  });
  return { version: 1, id, autoAdvance: true, entries: [entry(0, 'a'), entry(1, 'b')] };
}

// The set-list songs of `queue` playing `path` (or entry k `path[k]`) on the output "main", as a page
// prepares them for a start.
export function groupSongs(queue, path) {
  return queue.entries.map((e, entryIndex) => ({
    entryIndex,
    trackId: e.trackId,
    groupPlanId: queue.id,
    stemSets: [[{ id: 'all', path: Array.isArray(path) ? path[entryIndex] : path, enabled: true, volume: 1, outputId: 'main' }]],
    plan: {
      trackId: e.trackId,
      durationSeconds: e.durationSeconds,
      blocks: [{ seconds: 0, grid: { bpm: 120, beats: 4, phaseSeconds: 0 }, stems: [] }],
    },
    playbackRate: e.rate,
    offsetMs: 0,
    backingVolume: 1,
    breakAfterSec: e.breakAfterSec,
    midi: [],
    loadMidi: [],
    presets: [],
  }));
}

// The group transport on entry `entryIndex` of `queue` at its start.
export const transport = (queue, { playing, executeAt, entryIndex = 0 }) => ({
  type: 'transport', trackId: queue.entries[entryIndex].trackId, position: 0, playing, rate: 1, executeAt,
  queue, entryIndex,
});

const readyFor = (queue, entryIndex = 0) => ({ planId: queue.id, entryId: queue.entries[entryIndex].entryId, queuePrepared: true });
const roomEvents = (m, type) => m.eventsOf('native-live-socket', (e) => e.id === 'room' && e.data?.type === type).map((e) => e.data);
const lanEvents = (m, type) => m.eventsOf('local-session-event', (e) => e.type === type);

// The set-up. `roles[0]` must be 'leader'; the others 'lan' (LAN peer), 'room' (room only) or 'both'.
// `shifts` are the members' clock shifts in ms, one per role; `tls`: the rooms over wss (the test CA);
// `env`: per member, what its program's environment adds; `writeGroupSong(path, k)`: writes the file entry k
// plays.
export async function startGroup({
  shifts = [0, 0, 0], roles = ['leader', 'lan', 'room'], queue = groupQueue(), tls = false, env = [],
  writeGroupSong = (path) => writeSong(path, songSeconds, songTailMs),
} = {}) {
  if (roles[0] !== 'leader' || roles.length !== shifts.length) throw new Error('roles: the leader first, one per shift');
  const band = await startBand(shifts, { tls, env });
  const paths = queue.entries.map((_, k) => join(band.home, `group-song-${k}.wav`));
  for (const [k, path] of paths.entries()) await writeGroupSong(path, k);
  const songs = groupSongs(queue, paths);
  const { code, master_token: token } = band.web.service.rooms.create();
  const members = band.members.map((m, k) => Object.assign(m, { role: roles[k] }));
  const [leader] = members;
  const onLan = members.filter((m) => m.role !== 'room');
  const inRoom = members.filter((m) => m.role !== 'lan');
  const group = { band, code, queue, songs, members, leader, onLan, inRoom, operation: 0, socketId: 'room' };

  try {
    // The LAN session under the room's code: the leader hosts, the LAN members join by discovery.
    group.operation = (await leader.ok('local_session_host', { code, name: 'Leader' })).operation;
    for (const [k, m] of onLan.slice(1).entries()) await m.ok('local_session_join', { code, name: `Member ${k + 2}`, address: null });
    await until('every LAN member in the session', () =>
      lanEvents(leader, 'participants').some((e) => e.participants.length === onLan.length));
    // The room: every room member's live socket through its forwarder, the leader with the master token.
    for (const m of inRoom) {
      const url = roomUrl(m, code, m === leader ? `&master_token=${token}` : '');
      const opened = await m.invoke('native_live_socket_open', { id: group.socketId, url });
      if (!opened || !('ok' in opened)) throw new Error(`room on ${m.ns}: ${JSON.stringify(opened)}`);
    }
    await until('every room member in the room', () =>
      band.web.service.rooms.status(code).participants.length === inRoom.length);
    // The leader's socket has a measured clock once its first time-critical message could pass: wait for a
    // welcome on every member and a clock answer on the leader's.
    await until('every welcome', () => inRoom.every((m) => roomEvents(m, 'welcome').length > 0));
  } catch (error) {
    await band.stop();
    throw error;
  }

  // Sends `message` to the room from `member`'s live socket.
  const roomSend = async (member, message) => {
    const answer = await member.invoke('native_live_socket_send', { id: group.socketId, data: JSON.stringify(message) });
    if (!answer || !('ok' in answer)) throw new Error(`room send on ${member.ns}: ${JSON.stringify(answer)}`);
  };

  let announced = 0;
  Object.assign(group, {
    roomSend,
    // The leader's native clock now.
    nativeNow: async () => (await leader.clock('local_session_clock')).nowMs,

    // Prepares a start of entry 0 everywhere: the leader announces it stopped over the LAN (a playing target
    // must be the one announced before), then every member ends what it played, loads the set list, waits
    // until it is prepared, binds it to its group and reports itself ready; resolves once the leader sees
    // everyone ready on both channels.
    async prepare() {
      const executeAt = await group.nativeNow();
      const commandId = `announce:${++announced}`;
      await leader.ok('local_session_send', { action: transport(queue, { playing: false, executeAt }), commandId });
      // Prepared only after the announcement has reached it, which withdraws a LAN member's readiness.
      await Promise.all(onLan.map((m) => lanCommand(m, commandId)));
      await Promise.all(members.map((m) => group.prepareMember(m)));
      // Ready as the leader's page sees it (its own lists, each member ready for this very entry): the
      // room's own record may be ahead of what has reached the leader.
      const wanted = readyFor(queue);
      const forThis = (r) => r?.planId === wanted.planId && r.entryId === wanted.entryId && r.queuePrepared === true;
      const allReady = (list, count) => list?.length === count && list.every((p) => p.master || (p.ready && forThis(p.readyFor)));
      await until('everyone ready on the LAN', () => allReady(lanEvents(leader, 'participants').at(-1)?.participants, onLan.length));
      await until('everyone ready in the room', () => allReady(roomEvents(leader, 'participants').at(-1)?.participants, inRoom.length));
    },

    async prepareMember(m) {
      await m.ok('audio_cancel_setlist');
      await m.ok('audio_pause');
      // A start from the song's beginning after a pause would sound the paused place (seen on this build):
      // the song goes back to its start first.
      await m.ok('audio_seek', { seconds: 0 });
      // The set list goes on from the song the engine holds: the first entry's, loaded as the player does.
      await m.ok('audio_load_stems', { stems: songs[0].stemSets[0] });
      await m.ok('audio_performance_plan', { plan: songs[0].plan });
      const generation = await m.ok('audio_setlist', { songs });
      await until(`the set list prepared on ${m.ns}`, async () => {
        const status = await m.ok('audio_status');
        if (status.setlist_error) throw new Error(`set list on ${m.ns}: ${status.setlist_error}`);
        return status.setlist_generation === generation && !status.pedalboard_preparing;
      });
      await m.ok('native_group_bind', { code, queue, songs, generation });
      if (m.role === 'lan' || m.role === 'both') await m.ok('local_session_ready', { ready: true, readyFor: readyFor(queue) });
      if (m.role === 'room' || m.role === 'both') await roomSend(m, { type: 'ready', ready: true, readyFor: readyFor(queue) });
    },

    // `m` takes up the running transport `action` as its page does on joining: held at the place the action
    // gives now, then (a group queue) the set list timed from the action's instant and bound to the group,
    // then a start at that instant, ahead by the output latency and already past, from the action's place,
    // which the engine makes up for. `monoAt`: the action's instant on the machine's monotonic clock.
    async joinRunning(m, action, monoAt) {
      const engine = await m.clock('audio_clock');
      const engineAt = engine.nowMs + (monoAt - engine.monoMs);
      const latency = Math.min(2000, Math.max(0, engine.outputLatencyMs ?? 0));
      await m.ok('audio_pause');
      const elapsed = Math.max(0, engine.nowMs + (monoMs() - engine.monoMs) - engineAt) / 1000;
      await m.ok('audio_seek', { seconds: action.position + elapsed * action.rate });
      if (action.queue) {
        await m.ok('audio_cancel_setlist');
        await m.ok('audio_load_stems', { stems: songs[action.entryIndex].stemSets[0] });
        await m.ok('audio_performance_plan', { plan: songs[action.entryIndex].plan });
        let at = engineAt;
        const timed = songs.slice(action.entryIndex).map((song, n) => {
          const e = queue.entries[action.entryIndex + n];
          const start = at;
          at += ((e.durationSeconds - (n === 0 ? action.position : e.startSeconds)) / e.rate) * 1000 + e.breakAfterSec * 1000;
          return { ...song, executeAtMs: start, outputLatencyMs: latency };
        });
        const generation = await m.ok('audio_setlist', { songs: timed });
        await until(`the set list prepared on ${m.ns}`, async () => {
          const status = await m.ok('audio_status');
          if (status.setlist_error) throw new Error(`set list on ${m.ns}: ${status.setlist_error}`);
          return status.setlist_generation === generation && !status.pedalboard_preparing;
        });
        await m.ok('native_group_bind', { code, queue, songs: timed, generation });
      }
      const clock = await m.clock('audio_clock');
      await m.ok('audio_play_at', {
        deadlineMs: clock.nowMs + (monoAt - clock.monoMs) - latency,
        generation: clock.generation, seconds: action.position, outputLatencyMs: latency,
      });
    },

    // The agreed instant of start `commandId` on the machine's monotonic clock, once the room has released
    // the start (at least 200 ms ahead of it).
    async instantOf(commandId) {
      const room = band.web.service.rooms.rooms.get(code);
      const released = await until(`${commandId} released`, () => room.snapshot?.command_id === commandId && room.snapshot);
      return monoMs() + (released.action.executeAt - band.web.service.clock.precise());
    },

    // The leader's `native_group_start` of entry 0 (its answer: {ok: null} or {error}).
    async start(commandId) {
      const action = transport(queue, { playing: true, executeAt: await group.nativeNow() });
      return leader.invoke('native_group_start', { socketId: group.socketId, lanOperation: group.operation, commandId, action });
    },

    // Arms every member, starts, and waits for each member's first frame of the song: the leader's answer
    // and when it came (monotonic ms; the leader answers at the agreed instant), the arms, and per member
    // the monotonic ms of the song's start by frame time and by process call.
    async startHeard(commandId, { ms: limit = 30_000 } = {}) {
      const arms = await armAll(members);
      const answer = await group.start(commandId);
      const answeredAt = monoMs();
      if (!answer || !('ok' in answer)) return { answer, answeredAt, arms };
      const heard = await until('the song on every member', () => {
        const firsts = members.map((m, k) => m.firsts.find((f) => f.arm === arms[k]));
        return firsts.every(Boolean) && firsts;
      }, limit);
      return { answer, answeredAt, arms, frames: heard.map((f) => f.first - leadInMs), calls: heard.map((f) => f.callback - leadInMs) };
    },

    // Every member's first frame after fresh arms: armed in the first song's closing silence, the second
    // song's start after the automatic transition.
    async nextHeard(limit = 30_000) {
      const arms = await armAll(members);
      const heard = await until('the next song on every member', () => {
        const firsts = members.map((m, k) => m.firsts.find((f) => f.arm === arms[k]));
        return firsts.every(Boolean) && firsts;
      }, limit);
      return { arms, frames: heard.map((f) => f.first - leadInMs), calls: heard.map((f) => f.callback - leadInMs) };
    },

    // The leader stops the song on both channels (a stopped transport, which also ends the renewal of the
    // last start); every member ends its set list.
    async reset() {
      const commandId = `stop:${++announced}`;
      const action = transport(queue, { playing: false, executeAt: await group.nativeNow() });
      await leader.ok('local_session_send', { action, commandId });
      const roomAction = transport(queue, { playing: false, executeAt: band.web.service.clock.precise() });
      await roomSend(leader, { type: 'command', command_id: commandId, action: roomAction });
      await Promise.all(members.map(async (m) => {
        await m.ok('audio_cancel_setlist');
        await m.ok('audio_pause');
        await m.ok('audio_seek', { seconds: 0 });
      }));
    },

    // No member sounds for `ms` after `arms` (the wait is the point: an absence has no event to wait on).
    async silentFor(arms, quietMs) {
      await sleep(quietMs);
      return soundedSince(members, arms).map((m) => m.ns);
    },

    stop: () => band.stop(),
  });
  return group;
}

// One line per set of starts, easy to find in the test's output.
export function reportSpreads(what, spreads) {
  const [f, c] = [figures(spreads.frames), figures(spreads.calls)];
  console.log(`joint start, ${what}: spread median ${ms(f.median)} p95 ${ms(f.p95)} max ${ms(f.max)} ` +
    `(by process calls median ${ms(c.median)} p95 ${ms(c.p95)} max ${ms(c.max)})`);
  return f;
}

// Adds one start's spreads to `spreads` ({frames: [], calls: []}).
export function addSpreads(spreads, heard) {
  spreads.frames.push(spread(heard.frames));
  spreads.calls.push(spread(heard.calls));
}
