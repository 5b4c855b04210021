// Two songs of the group's queue with no break between them: on every member the next song's first frame
// follows the last frame of the song before, none skipped and no gap beyond one sample, and the members'
// next songs begin within a millisecond of each other. The songs' frames name themselves (band.mjs,
// `writeIndexedSong`), so each member's capture client reads the seam frame by frame. The band (group.mjs): a
// leader that hosts the LAN session and is the room's master, a LAN peer and a room-only member, with clocks
// set apart. The machine is shared while this runs: the spread gets three tries; the seam itself holds in
// every one but a try where a member's server lost cycles over the seam, since the member then skips what
// was lost to stay with the band (that try is reported and read no further); one try at least must be clean.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { groupQueue, ms, spread, startGroup, until } from './group.mjs';
import { writeIndexedSong } from './band.mjs';

const songSeconds = 3;
const lastFrame = 48000 * songSeconds - 1;
const withinMs = 1;
const tries = 3;

const queue = (() => {
  const q = groupQueue('seam');
  for (const e of q.entries) e.breakAfterSec = 0;
  return q;
})();

let group;
let nextId = 0;

before(async () => {
  group = await startGroup({
    shifts: [0, -2500, 1300],
    roles: ['leader', 'lan', 'room'],
    queue,
    writeGroupSong: (path, k) => writeIndexedSong(path, songSeconds, k === 0 ? 0.25 : 0.5),
  });
});

after(async () => {
  await group?.stop();
});

test('at no break the next song follows the last frame on every member, and together', async () => {
  const seen = [];
  let clean = 0;
  for (let i = 0; i < tries; i++) {
    const { members } = group;
    await group.prepare();
    const watches = await Promise.all(members.map((m) => m.armSeam()));
    const commandId = `seam:${++nextId}`;
    assert.deepEqual(await group.start(commandId), { ok: null }, commandId);
    const seams = await until('the seam on every member', () => {
      const found = members.map((m, k) => m.seamOf(watches[k]));
      return found.every(Boolean) && found;
    }, 15_000);
    await group.reset();
    const at = seams.map((s) => s.at);
    const heard = (s) => `${s.last} -> ${s.first} (${s.gap} between; server lost ${s.lost}, ${s.lostNear} near the seam)`;
    console.log(`break 0: ${seams.map(heard).join(', ')}; ` +
      `next song's first frames ${at.map((t) => ms(t - at[0])).join(', ')} (spread ${ms(spread(at))})`);
    const lost = seams.flatMap((s, k) => (s.lostNear > 0 ? [`${members[k].ns} ${s.lostNear}`] : []));
    if (lost.length > 0) {
      console.log(`${commandId}: the server lost frames over the seam (${lost.join(', ')}): not read`);
      continue;
    }
    clean++;
    for (const [k, s] of seams.entries()) {
      const what = `${commandId} on ${members[k].ns}`;
      assert.equal(s.last, lastFrame, `${what}: the first song's last frame heard`);
      assert.equal(s.first, 0, `${what}: the next song's first frame heard`);
      assert.ok(s.gap <= 1, `${what}: ${s.gap} frames between the songs`);
    }
    seen.push(ms(spread(at)));
    if (spread(at) < withinMs) return;
  }
  assert.ok(clean > 0, `no try of ${tries} had a seam over which no member's server lost frames`);
  assert.fail(`the next song's first frames stayed more than ${withinMs} ms apart: ${seen.join(', ')}`);
});
