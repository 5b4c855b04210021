// Starts of a band of three programs with clocks set apart, each in a namespace of a LAN made for the run
// with its own JACK dummy server and a capture client (tests/group). Prints the spread of the song's first
// frames across the members (median, p95, max) of joint starts (the leader's `native_group_start`: a leader
// that hosts the LAN session and is the room's master, a LAN peer and a room-only member; clocks -2.5 s,
// +1.3 s, +2.5 s) beside the floor: the lateness of one machine's scheduled start against its instant, and
// the spread of members that each schedule the instant the LAN session handed them (the pages' way; clocks
// 0, -2.5 s, +1.3 s).
//   cmake --build build/rel --target gigwarden gw_first_frame
//   GIGWARDEN_BIN=build/rel/gigwarden GW_FIRST_FRAME=build/rel/tests/group/gw_first_frame \
//     tests/lan/netns-run -n 4 -- node --experimental-websocket bench/group_start_bench.mjs [starts=50]
import { loadavg } from 'node:os';
import { figures, formLan, lanStart, ms, pauseAll, spread, startBand } from '../tests/group/band.mjs';
import { startGroup } from '../tests/group/group.mjs';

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
