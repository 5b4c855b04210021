// Faults a band member (band.mjs) meets on a stage, made to its program alone: the capture client, the
// JACK server, the forwarder and the member's namespace stay as they are, so what the member hears and
// says afterwards is still watched.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { until } from './band.mjs';

// The scheduling state of process `pid` ("R", "S", "T", ...), or null once it is gone (a zombie counts as
// gone: it runs no more).
function processState(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const state = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0];
    return state === 'Z' || state === 'X' ? null : state;
  } catch {
    return null;
  }
}

// The program dies as a crashed computer's would: no goodbye to the LAN session or the room.
export async function kill(member) {
  member.signal('SIGKILL');
  await until(`the program on ${member.ns} gone`, () => processState(member.pid) === null);
}

// The program stops running (a hung computer) until `thaw`; its sockets stay open.
export async function freeze(member) {
  member.signal('SIGSTOP');
  await until(`the program on ${member.ns} stopped`, () => processState(member.pid) === 'T');
}

export async function thaw(member) {
  member.signal('SIGCONT');
  await until(`the program on ${member.ns} running`, () => !['T', 't', null].includes(processState(member.pid)));
}

// The program is held up for `ms` (a machine that did not schedule it): its audio client misses the cycles
// of that time while its server goes on.
export async function stall(member, ms) {
  member.signal('SIGSTOP');
  await new Promise((resolve) => setTimeout(resolve, ms));
  member.signal('SIGCONT');
}

// The member's machine loses its network link and gets it back (its cable pulled and put back).
const setLink = (member, state) => execFileSync('ip', ['-n', member.ns, 'link', 'set', 'eth0', state]);
export const cutLink = (member) => setLink(member, 'down');
export const restoreLink = (member) => setLink(member, 'up');

// The program is started again on the member's machine (`sig` ends it first unless it is gone already): a
// fresh program, as after a crash or a quit, on the same JACK server and capture client, playing `song`
// there as startBand set it up. Its events follow the old ones in `member.events`; the index where they
// begin is returned (a late event of the old program may follow it).
export async function restart(member, song, sig = 'SIGTERM') {
  const from = member.events.length;
  const { pid } = await member.ask({ restart: sig });
  member.pid = pid;
  await member.ok('audio_init', {
    outputs: [{ id: 'main', device: 'JACK::gw-first-frame', channels: [0, 1] }],
    metroOutputId: 'main', outputMode: 'direct', force: true,
  });
  await member.ok('audio_load_stems', { stems: [{ id: 'all', path: song, enabled: true, volume: 1, outputId: 'main' }] });
  return from;
}
