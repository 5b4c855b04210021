// Starts of a band of three programs with clocks set apart (0, -2.5 s, +1.3 s), each in a namespace of a
// LAN made for the run with its own JACK dummy server and a capture client (tests/group). Prints the spread
// of the song's first frames across the members (median, p95, max) beside the floor: the lateness of one
// machine's scheduled start against its instant, and the spread of members that each schedule the instant
// the LAN session handed them (the pages' way). It says so when the build has no `native_group_start` for
// joint starts.
//   cmake --build build/rel --target gigwarden gw_first_frame
//   GIGWARDEN_BIN=build/rel/gigwarden GW_FIRST_FRAME=build/rel/tests/group/gw_first_frame \
//     tests/lan/netns-run -n 4 -- node --experimental-websocket bench/group_start_bench.mjs [starts=50]
import { loadavg } from 'node:os';
import { figures, formLan, lanStart, ms, pauseAll, spread, startBand } from '../tests/group/band.mjs';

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
  const probe = await band.members[0].invoke('native_group_start',
    { socketId: '', lanOperation: 0, commandId: '', action: {} });
  if (/not available in this build/.test(probe.error ?? '')) {
    console.log('spread, joint starts: native_group_start is not available in this build');
  }
} finally {
  await band.stop();
}
