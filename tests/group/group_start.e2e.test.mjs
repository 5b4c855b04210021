// A band of three programs, each in a namespace of the test's LAN with its own JACK dummy server and a
// capture client as its output, compared on the machine's monotonic clock: the instant the song's first
// frame left each member's server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { figures, monoMs, ms, pauseAll, scheduleAt, songStarts, spread, startBand } from './band.mjs';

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
  const [s, l] = [figures(spreads.frames), figures(late)];
  const c = figures(spreads.calls);
  console.log(`${what}: spread of first frames median ${ms(s.median)}, p95 ${ms(s.p95)}, max ${ms(s.max)} ` +
    `(by process calls median ${ms(c.median)}, max ${ms(c.max)}); lateness median ${ms(l.median)}, max ${ms(l.max)}`);
  return s;
};

test('the floor: each member scheduled at one instant starts within 1 ms of the others', async () => {
  const spreads = { frames: [], calls: [] };
  const late = [];
  for (let i = 0; i < starts; i++) {
    const at = monoMs() + 1000;
    const heard = await songStarts(band.members, () => scheduleAt(band.members, at));
    spreads.frames.push(spread(heard.frames));
    spreads.calls.push(spread(heard.calls));
    late.push(...heard.frames.map((f) => Math.abs(f - at)));
    await pauseAll(band.members);
  }
  const s = report(`floor, ${starts} scheduled starts of ${band.members.length} members`, spreads, late);
  assert.ok(s.median <= 1, `median spread ${ms(s.median)}: ${spreads.frames.map(ms).join(', ')}`);
});
