// Starts of a band of three programs with clocks set apart, each in a namespace of a LAN made for the run
// with its own JACK dummy server and a capture client (tests/group). Prints the spread of the song's first
// frames across the members (median, p95, max) of joint starts (the leader's `native_group_start`: a leader
// that hosts the LAN session and is the room's master, a LAN peer and a room-only member; clocks -2.5 s,
// +1.3 s, +2.5 s) beside the floor: the lateness of one machine's scheduled start against its instant, and
// the spread of members that each schedule the instant the LAN session handed them (the pages' way; clocks
// 0, -2.5 s, +1.3 s). Then where the members stand in the song: a song silent but for a click 5 s in, a
// leader and a member on time, members whose starts come 20, 100 and 800 ms late (GW_TEST_START_LATE_MS),
// and the leader's program held up 25 ms just after the instant; each against the leader.
//   cmake --build build/rel --target gigwarden gw_first_frame
//   GIGWARDEN_BIN=build/rel/gigwarden GW_FIRST_FRAME=build/rel/tests/group/gw_first_frame \
//     tests/lan/netns-run -n 6 -- node --experimental-websocket bench/group_start_bench.mjs [starts=50]
import { loadavg } from 'node:os';
import { figures, formLan, lanStart, ms, pauseAll, spread, startBand, writeClickSong } from '../tests/group/band.mjs';
import { armAll, groupQueue, monoMs, startGroup, until } from '../tests/group/group.mjs';
import { stall } from '../tests/group/faults.mjs';

const starts = Number(process.argv[2] ?? 50);
const band = await startBand([0, -2500, 1300]);
const line = (what, values) => {
  const f = figures(values);
  console.log(`${what.padEnd(44)} median ${ms(f.median)}  p95 ${ms(f.p95)}  max ${ms(f.max)}  (${f.count})`);
};

try {
  await formLan(band.members, '6161');
  const spreads = { frames: [], calls: [] };
  const lateness = [];
  for (let i = 0; i < starts; i++) {
    const heard = await lanStart(band.members, `bench:${i + 1}`);
    spreads.frames.push(spread(heard.frames));
    spreads.calls.push(spread(heard.calls));
    lateness.push(heard.frames[0] - heard.at);
    await pauseAll(band.members);
  }
  console.log(`${starts} starts of ${band.members.length} members, load average ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  line('floor: one machine\'s scheduled-start lateness', lateness.map(Math.abs));
  line('spread, the LAN\'s instant scheduled by each', spreads.frames);
  line('  the same by process calls', spreads.calls);
} finally {
  await band.stop();
}

const group = await startGroup({ shifts: [-2500, 1300, 2500], roles: ['leader', 'lan', 'room'] });
try {
  const spreads = { frames: [], calls: [] };
  for (let i = 0; i < starts; i++) {
    await group.prepare();
    const heard = await group.startHeard(`bench-joint:${i + 1}`);
    if (!heard.frames) throw new Error(`joint start ${i + 1}: ${JSON.stringify(heard.answer)}`);
    spreads.frames.push(spread(heard.frames));
    spreads.calls.push(spread(heard.calls));
    await group.reset();
  }
  console.log(`${starts} joint starts of ${group.members.length} members, load average ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  line('spread, joint starts (native_group_start)', spreads.frames);
  line('  the same by process calls', spreads.calls);
} finally {
  await group.stop();
}

const lateMs = [0, 0, 20, 100, 800];
const clickQueue = groupQueue('click');
for (const e of clickQueue.entries) e.durationSeconds = 7;
const late = await startGroup({
  shifts: [-2500, 1300, 2500, 0, -1300],
  roles: ['leader', 'lan', 'room', 'lan', 'room'],
  queue: clickQueue,
  env: lateMs.map((m) => (m ? { GW_TEST_START_LATE_MS: String(m) } : {})),
  writeGroupSong: (path) => writeClickSong(path, 7, 5),
});
let clickRun = 0;
// Where each member heard the click against where the leader did, in ms; `during(instant)` once the
// instant is known.
async function clickOffsets(during) {
  await late.prepare();
  const arms = await armAll(late.members);
  const commandId = `bench-click:${++clickRun}`;
  const answer = late.start(commandId);
  const instant = await late.instantOf(commandId);
  await during?.(instant);
  const ended = await answer;
  if (!ended || !('ok' in ended)) throw new Error(`click start ${clickRun}: ${JSON.stringify(ended)}`);
  const heard = await until('the click on every member', () => {
    const firsts = late.members.map((m, k) => m.firstAfter(arms[k]));
    return firsts.every((f) => f !== undefined) && firsts;
  }, 20_000);
  await late.reset();
  return heard.map((at) => at - heard[0]);
}
try {
  const plain = lateMs.map(() => []);
  const held = [];
  for (let i = 0; i < starts; i++) {
    const offsets = await clickOffsets();
    offsets.forEach((o, k) => plain[k].push(Math.abs(o)));
    const stalled = await clickOffsets(async (instant) => {
      await new Promise((resolve) => setTimeout(resolve, Math.max(instant + 4 - monoMs(), 0)));
      await stall(late.leader, 25);
    });
    held.push(spread(stalled));
  }
  console.log(`${starts} starts of ${late.members.length} members, a click 5 s into the song, load average ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  line('click against the leader, a member on time', plain[1]);
  for (const k of [2, 3, 4]) line(`  a member starting ${lateMs[k]} ms late`, plain[k]);
  line('spread, the leader held up 25 ms after it', held);
} finally {
  await late.stop();
}
