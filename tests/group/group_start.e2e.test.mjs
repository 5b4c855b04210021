// A band of three programs, each in a namespace of the test's LAN with its own JACK dummy server and a
// capture client as its output, compared on the machine's monotonic clock: the instant the song's first
// frame left each member's server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { figures, formLan, lanStart, ms, pauseAll, roomUrl, spread, startBand, until } from './band.mjs';

const starts = 10;
let band;

before(async () => {
  // Clocks set apart, so that an instant agreed in one member's time is wrong in another's unless moved.
  band = await startBand([0, -2500, 1300]);
});

after(async () => {
  await band?.stop();
});

const report = (what, spreads, late) => {
  const [s, c, l] = [figures(spreads.frames), figures(spreads.calls), figures(late)];
  console.log(`${what}: spread of first frames median ${ms(s.median)}, p95 ${ms(s.p95)}, max ${ms(s.max)} ` +
    `(by process calls median ${ms(c.median)}, max ${ms(c.max)}); lateness median ${ms(l.median)}, max ${ms(l.max)}`);
  return s;
};

// The floor the group start is measured against: the pages' way, each member scheduling its own engine at
// the instant the LAN session handed it on its own clock. Its figures are printed; the bound only tells a
// member that went by a clock set apart (off by 1.3 s or more) from a loaded machine's scheduling.
test('the floor: each member schedules the instant the LAN session agreed on its own clock', async () => {
  await formLan(band.members, '6060');
  const spreads = { frames: [], calls: [] };
  const late = [];
  for (let i = 0; i < starts; i++) {
    const heard = await lanStart(band.members, `floor:${i + 1}`);
    spreads.frames.push(spread(heard.frames));
    spreads.calls.push(spread(heard.calls));
    late.push(...heard.frames.map((f) => Math.abs(f - heard.at)));
    await pauseAll(band.members);
  }
  const s = report(`floor, ${starts} scheduled starts of ${band.members.length} members`, spreads, late);
  assert.ok(s.median < 100, `median spread ${ms(s.median)}: ${spreads.frames.map(ms).join(', ')}`);
});

// The rooms over the hub: every member's live socket reaches the stand-in through its own forwarder and
// relay, the leader as the room's master.
test('each member joins the room through its forwarder', async () => {
  const { code, master_token: token } = band.web.service.rooms.create();
  for (const [k, m] of band.members.entries()) {
    const url = roomUrl(m, code, k === 0 ? `&master_token=${token}` : '');
    assert.deepEqual(await m.invoke('native_live_socket_open', { id: 'room', url }), { ok: null });
  }
  await until('every member in the room', () => band.web.service.rooms.status(code).participants.length === 3);
  const welcome = (m) => m.eventsOf('native-live-socket', (e) => e.id === 'room' && e.data?.type === 'welcome')[0];
  await until('every welcome', () => band.members.every(welcome));
  assert.deepEqual(band.members.map((m) => welcome(m).data.master), [true, false, false]);
  for (const m of band.members) assert.deepEqual(await m.invoke('native_live_socket_close', { id: 'room' }), { ok: null });
});
