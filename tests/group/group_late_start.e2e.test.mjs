// A member whose start comes late plays from the song frame that the agreed instant and the time since give,
// so from then on it stands where the others stand. Measured where the song stands, not by first sound: the
// song is silent but for a click 5 s in, and every member's capture client notes when it heard the click. The
// band (group.mjs): a leader on time and three members whose preparations ask for the start 20, 100 and
// 800 ms after the instant (as a loaded machine's do), each with its own JACK server and clock. The machine
// is shared while this runs: a case gets three tries, and a fault of the engine (a member a cycle or more
// off) misses all three.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { armAll, groupQueue, monoMs, ms, spread, startGroup, until } from './group.mjs';
import { writeClickSong } from './band.mjs';
import { stall } from './faults.mjs';

const songSeconds = 7;
const clickSeconds = 5;
const lateMs = [0, 20, 100, 800];
const withinMs = 2;
const tries = 3;

const queue = (() => {
  const q = groupQueue('late');
  for (const e of q.entries) e.durationSeconds = songSeconds;
  return q;
})();

let group;
let nextId = 0;

before(async () => {
  group = await startGroup({
    shifts: [0, -2500, 1300, 2500],
    roles: ['leader', 'lan', 'room', 'lan'],
    queue,
    env: lateMs.map((late) => (late ? { GW_TEST_START_LATE_MS: String(late) } : {})),
    writeGroupSong: (path) => writeClickSong(path, songSeconds, clickSeconds),
  });
});

after(async () => {
  await group?.stop();
});

// One joint start: `during(instant)` runs once the agreed instant is known. Resolves with when each member
// heard the click, against when it was due (the instant plus 5 s), in ms.
async function clickHeard(during) {
  const { members } = group;
  await group.prepare();
  const arms = await armAll(members);
  const commandId = `late:${++nextId}`;
  const answer = group.start(commandId);
  const instant = await group.instantOf(commandId);
  await during?.(instant);
  assert.deepEqual(await answer, { ok: null }, commandId);
  const heard = await until('the click on every member', () => {
    const firsts = members.map((m, k) => m.firstAfter(arms[k]));
    return firsts.every((f) => f !== undefined) && firsts;
  }, 20_000);
  await group.reset();
  return heard.map((at) => at - instant - clickSeconds * 1000);
}

async function together(what, during) {
  const seen = [];
  for (let i = 0; i < tries; i++) {
    const offsets = await clickHeard(during);
    seen.push(`[${offsets.map(ms).join(', ')}]`);
    console.log(`${what}: click heard ${offsets.map(ms).join(', ')} from its instant (spread ${ms(spread(offsets))})`);
    if (spread(offsets) < withinMs) return;
  }
  assert.fail(`${what}: the click's spread stayed beyond ${withinMs} ms: ${seen.join(' ')}`);
}

test('members late to the instant by 20, 100 and 800 ms stand where the leader stands', async () => {
  // The late start is real: 300 ms after the instant the member 800 ms late has not begun.
  let early;
  await together('late by 0, 20, 100, 800 ms', async (instant) => {
    await new Promise((resolve) => setTimeout(resolve, Math.max(instant + 300 - monoMs(), 0)));
    early ??= await Promise.all([group.members[0], group.members[3]].map(async (m) => (await m.ok('audio_status')).playing));
  });
  assert.deepEqual(early, [true, false]);
});

test("a member whose cycles right after the instant are skipped catches up", async () => {
  // The leader's program is held up from just after the instant: its server skips its audio client for
  // about five cycles, the others play on.
  await together('the leader held up 25 ms just after the instant', async (instant) => {
    await new Promise((resolve) => setTimeout(resolve, Math.max(instant + 4 - monoMs(), 0)));
    await stall(group.leader, 25);
  });
});
