// The joint start with real programs: a leader that hosts the LAN session and is the room's master, a LAN
// peer and a room-only member, each in its own namespace with its own JACK dummy server and capture client.
// The leader calls `native_group_start`; the first frames of the members are compared on the machine's
// monotonic clock. The machine is shared while this runs, so the spreads are printed and only loose bounds
// are asserted (a member going by a clock set apart by a second or more still fails them); "nobody plays"
// is asserted exactly.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { addSpreads, monoMs, ms, reportSpreads, secondSongAfterMs, spread, startGroup, until } from './group.mjs';

const starts = 10;
const looseSpreadMs = 50;
// How far a song's start may lie from the leader's answer, which comes at the instant plus the way back
// over the bridge (loaded machine): well below the song's half-second lead-in.
const lateAnswerMs = 350;
// How long an absence of sound is watched: past the instant (1 s after the commit) and the song's lead-in.
const quietMs = 3000;

async function startsOf(group, what, prefix) {
  const spreads = { frames: [], calls: [] };
  for (let i = 0; i < starts; i++) {
    await group.prepare();
    const heard = await group.startHeard(`${prefix}:${i + 1}`);
    assert.deepEqual(heard.answer, { ok: null }, `start ${i + 1}`);
    // Every song starts from its beginning at the instant the leader answered at: a start from another
    // place (its level comes at once) or by a clock set apart lands half a second or more off.
    for (const [k, at] of heard.frames.entries()) {
      const off = at - heard.answeredAt;
      assert.ok(off > -lateAnswerMs && off < lateAnswerMs, `start ${i + 1} on ${group.members[k].ns}: ${ms(off)} from the answer`);
    }
    addSpreads(spreads, heard);
    await group.reset();
  }
  const f = reportSpreads(`${starts} starts of ${group.members.length} members, ${what}`, spreads);
  assert.ok(f.median < looseSpreadMs, `median spread ${ms(f.median)}: ${spreads.frames.map(ms).join(', ')}`);
}

describe('clocks in step, rooms over TLS', () => {
  let group;
  before(async () => {
    // The rooms over TLS with the test CA, as the program reaches a real service.
    group = await startGroup({ shifts: [0, 0, 0], roles: ['leader', 'lan', 'room'], tls: true });
  });
  after(async () => {
    await group?.stop();
  });

  test('the leader starts the LAN peer and the room-only member with itself', async () => {
    await startsOf(group, 'no clock skew', 'even');
  });

  test('the automatic transition to the second song is confirmed by all and starts together', async () => {
    // The room's confirmations as it sends them (a later renewal no longer carries a passed transition).
    const room = group.band.web.service.rooms.rooms.get(group.code);
    const confirmations = [];
    const broadcast = room.broadcast.bind(room);
    room.broadcast = (message, except) => {
      if (message?.type === 'start_confirmed') confirmations.push(message);
      broadcast(message, except);
    };
    await group.prepare();
    const first = await group.startHeard('advance:1');
    assert.deepEqual(first.answer, { ok: null });
    // Armed in the first song's closing silence: its level ends 2.5 s after its start, the second song's
    // begins 4 s after it.
    const latest = Math.max(...first.frames);
    await until('the first song in its closing silence', () => monoMs() > latest + 2700, 10_000);
    const second = await group.nextHeard();
    const gaps = second.frames.map((f, k) => f - first.frames[k]);
    console.log(`joint start, automatic transition: first song spread ${ms(spread(first.frames))}, second ${ms(spread(second.frames))} ` +
      `(by process calls ${ms(spread(second.calls))}); second song after the first ${gaps.map(ms).join(', ')}`);
    assert.ok(spread(second.frames) < looseSpreadMs, ms(spread(second.frames)));
    for (const gap of gaps) assert.ok(Math.abs(gap - secondSongAfterMs) < looseSpreadMs, ms(gap));
    // The engine starts the next song only on a confirmed transition: the room confirmed this run with
    // the transition to entry 1 (every room member reported it), and nobody's queue was aborted.
    room.broadcast = broadcast;
    assert.ok(confirmations.some((c) => c.runId === 'advance:1' && c.transition?.entryIndex === 1),
      JSON.stringify(confirmations.at(-1)));
    const aborts = group.members.flatMap((m) => [
      ...m.eventsOf('local-session-event', (e) => e.type === 'queue_aborted' && e.runId === 'advance:1'),
      ...m.eventsOf('native-live-socket', (e) => e.id === 'room' && e.data?.type === 'queue_aborted' && e.data.runId === 'advance:1'),
    ]);
    assert.deepEqual(aborts, []);
    await group.reset();
  });

  // The room's replies to one step late, refused or missing: the leader's answer names it, the start is
  // withdrawn on both channels, and nobody plays.
  test('a step the room answers late, refuses or leaves unanswered withdraws the start', async () => {
    const cases = [
      { what: 'commit answered after 260 ms', replies: { types: ['commit_start'], delayMs: 260 }, error: 'WS не подтвердил запуск вовремя' },
      { what: 'release refused', replies: { types: ['release_start'], refuse: true }, error: 'Комната отклонила запуск' },
      { what: 'confirmation missing', replies: { types: ['confirm_start'], missing: true }, error: 'WS не подтвердил запуск вовремя' },
    ];
    const service = group.band.web.service;
    try {
      for (const [k, c] of cases.entries()) {
        await group.prepare();
        service.rooms.replies = { delayMs: 0, refuse: false, missing: false, ...c.replies };
        const commandId = `late:${k + 1}`;
        const heard = await group.startHeard(commandId);
        service.rooms.replies = { delayMs: 0, refuse: false, missing: false };
        assert.equal(heard.answer?.error, c.error, `${c.what}: ${JSON.stringify(heard.answer)}`);
        assert.deepEqual(await group.silentFor(heard.arms, quietMs), [], c.what);
        await group.reset();
      }
    } finally {
      service.rooms.replies = { delayMs: 0, refuse: false, missing: false };
    }
  });

  test('a cancel during the wait stops every member before anyone plays', async () => {
    await group.prepare();
    const commandId = 'cancel:1';
    const { leader, members } = group;
    const arms = await Promise.all(members.map((m) => m.arm()));
    const answer = group.start(commandId);
    // Waiting for the instant: the leader renews its confirmation only then (every 300 ms), which the
    // room sees as a later validity.
    const room = group.band.web.service.rooms.rooms.get(group.code);
    const confirmedUntil = () => (room.snapshot?.command_id === commandId ? room.snapshot.confirmation?.validUntil : undefined);
    const first = await until('the confirmed start', confirmedUntil);
    await until('the renewed confirmation', () => confirmedUntil() > first);
    assert.deepEqual(await leader.invoke('native_group_start_cancel', { commandId }), { ok: null });
    assert.deepEqual(await answer, { error: 'Запуск отменён до общего срока' });
    const stopOf = (m) => [
      ...m.eventsOf('local-session-event', (e) => e.type === 'command' && e.action?.cancelledStart === commandId),
      ...m.eventsOf('native-live-socket', (e) => e.id === 'room' && e.data?.type === 'command' &&
        e.data.action?.cancelledStart === commandId),
    ];
    await until('the stop on every member', () => members.slice(1).every((m) => stopOf(m).length > 0));
    assert.deepEqual(await group.silentFor(arms, quietMs), []);
    await group.reset();
  });
});

describe('clocks set apart, rooms over plain WebSocket', () => {
  let group;
  before(async () => {
    group = await startGroup({ shifts: [-2500, 1300, 2500], roles: ['leader', 'lan', 'room'] });
  });
  after(async () => {
    await group?.stop();
  });

  test('the start lands together on members whose clocks differ by seconds', async () => {
    await startsOf(group, 'clocks −2.5 s, +1.3 s, +2.5 s', 'skew');
  });
});
