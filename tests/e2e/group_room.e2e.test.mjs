// A band of three computers in a room of the stand-in web service (tests/lan/netns-run -n 3): each runs
// `gigwarden --serve` with its own JACK dummy server, a capture client as its output and chromium on its
// page, and reaches the service through a forwarder on its own loopback. The leader makes the group, the
// others join by the link its panel gives, and the leader's play, seek and next song reach every engine.
// Then the room fills up with long names, and one member's link is cut and restored. In a room of its own the
// leader plays; a member leaves mid-song, joins again and plays the running song, listed once on every page;
// its link cut mid-song, its stage shows beside its engine that it stopped, why and what comes next.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { startService } from '../../tools/webservice/main.mjs';
import { PROJECT_KEY, project } from './browser.mjs';
import {
  CAPTURE_OUTPUT,
  arm,
  confirmed,
  engineState,
  firstSounds,
  joinByCode,
  playWord,
  position,
  spreadText,
  startMachine,
  testLan,
} from './group_band.mjs';
import { until } from './support.mjs';

const NAMES = ['Ведущий', 'Бас', 'Клавиши'];
let machines = [];
let web = null;
let relay = '';
let code = '';

before(async () => {
  const lan = testLan();
  assert.ok(lan.namespaces.length >= 3, 'runs under tests/lan/netns-run -n 3');
  // On machine 1's address of the test's LAN, where the others reach it.
  web = await startService();
  relay = `${lan.addresses[0]}:${await web.service.listen({ host: lan.addresses[0] })}`;
  machines = lan.namespaces.slice(0, 3).map(startMachine);
  const band = project([['Концерт', ['Первая песня', 'Вторая песня']]]);
  // Songs of two minutes: a member's lost link and its return, however slow, end before the leader's song.
  for (const song of Object.values(band.tracks)) song.blocks[0].bars = 64;
  const stored = JSON.stringify(band);
  const items = (name) => ({
    [PROJECT_KEY]: stored,
    'gigwarden:group-device-name': name,
    'tennowick-audio-settings-v1': CAPTURE_OUTPUT,
  });
  await Promise.all(machines.map((m, i) => m.ask({ op: 'start', items: items(NAMES[i]), relay, firstFrame: true })));
});

after(async () => {
  for (const m of machines) setLink(m, 'up');
  await Promise.all(machines.map((m) => m.stop()));
  await web?.service.close();
});

function setLink(m, state) {
  execFileSync('ip', ['-n', m.ns, 'link', 'set', 'eth0', state]);
}

const openPanel = (m, where = '.app-topbar') => m.ask({ op: 'clickCss', selector: `${where} .group-trigger` });
const members = (m) => m.text('.group-member');
const engineIdle = async (m) => (await m.ask({ op: 'invoke', cmd: 'audio_status', args: {} })).ok?.playing === false;
// What each stage shows, for a failed wait.
const stages = async () => ({
  stages: await Promise.all(
    machines.map(async (m) => ({
      play: await playWord(m).catch(() => null),
      label: await m.text('.pf-readout-label').catch(() => null),
      state: await m.text('.pf-status').catch(() => null),
      engine: await engineState(m),
    })),
  ),
  room: web.service.rooms.rooms.get(code)?.snapshot,
  history: web.service.rooms.rooms.get(code)?.history,
});

test('members join the room by the link of the leader and follow its play, seek and next song', async (t) => {
  const [leader, ...others] = machines;
  await openPanel(leader);
  await leader.ask({ op: 'click', role: 'button', name: 'Создать группу' });
  await until('the room on the leader', async () => (await leader.text('.group-chip')).includes('Интернет'), 30_000);
  // The link as the copy key hands it over.
  await leader.ask({
    op: 'eval',
    fn: `() => Object.defineProperty(navigator, 'clipboard', { configurable: true,
      value: { writeText: async (text) => { window.__copied = text; } } })`,
  });
  await leader.ask({ op: 'click', role: 'button', name: 'Скопировать ссылку' });
  await until('the link copied', async () => (await leader.text('.group-phone .group-key')).includes('Ссылка скопирована'));
  const link = await leader.ask({ op: 'eval', fn: `() => window.__copied` });
  const page = await leader.ask({ op: 'eval', fn: `() => window.__GIGWARDEN_IPC__.webService.replace(/api$/, '')` });
  code = new URL(link).searchParams.get('group');
  assert.match(code, /^\d{6}$/);
  assert.equal(link, `${page}?group=${code}`, 'the link is the web service page with the room code');
  assert.equal((await leader.text('.group-code-value')).join('').replace(/\D/g, ''), code);
  assert.equal(await leader.ask({ op: 'eval', fn: `() => document.querySelectorAll('.group-phone img.group-qr').length` }), 1);

  // The page takes no room from its own address: a member joins with the code the link carries.
  for (const m of others) {
    await openPanel(m);
    await m.ask({ op: 'clickCss', selector: '.group-dialog .group-more summary' });
    await m.ask({ op: 'click', role: 'button', name: 'Интернет', exact: true });
    await joinByCode(m, code, 'the member in the room');
    // In the room before the leader's presence reaches it, the member waits for the leader for a moment.
    await until(
      'the leader named on the member',
      async () => JSON.stringify(await m.text('.group-master-name')) === JSON.stringify(['Ведущее устройство: Ведущий']),
      30_000,
      () => m.text('.group-master-name'),
    );
  }
  await until('three members on the leader', async () => (await members(leader)).length === 3, 30_000);
  assert.deepEqual([...(await leader.text('.group-member-name'))].sort(), [...NAMES].sort());
  await leader.ask({ op: 'shot', name: 'group-room-panel-1280x800' });

  for (const m of machines) {
    await m.ask({ op: 'key', key: 'Escape' });
    await m.ask({ op: 'click', role: 'button', name: 'Выступление' });
  }
  await openPanel(leader, '.pf-group');
  await until(
    'both members ready in the room',
    async () => (await leader.text('.group-member-state')).filter((s) => s === 'готов — интернет').length === 2,
    30_000,
  );
  await leader.ask({ op: 'key', key: 'Escape' });

  const arms = await arm(machines);
  await leader.ask({ op: 'clickCss', selector: '.pf-play' });
  for (const m of machines) await until('playing with the room', async () => (await playWord(m)) === 'Пауза', 30_000, stages);
  const firsts = await firstSounds(machines, arms, 30_000, stages);
  t.diagnostic(`room start: first frames spread ${spreadText(firsts)}`);
  // Loose: this machine is shared with other work; it tells a start at the wrong instant from load.
  assert.ok(Math.max(...firsts) - Math.min(...firsts) < 500, `the engines started apart: ${spreadText(firsts)}`);

  // The leader's seek to the middle of the song, while everyone plays: each one goes on from there.
  await leader.ask({ op: 'clickCss', selector: '.pf-progress' });
  for (const m of others) {
    await until(
      'the seek followed',
      async () => {
        const [mine, theirs, words] = await Promise.all([position(leader), position(m), Promise.all(machines.map(playWord))]);
        return mine > 5 && Math.abs(mine - theirs) < 1 && words.every((w) => w === 'Пауза');
      },
      30_000,
      stages,
    );
  }

  // The next song, announced playing: everyone moves there and plays once all are ready for it.
  await leader.ask({ op: 'click', role: 'button', name: 'След. трек' });
  for (const m of machines) {
    await until(
      'playing the second song',
      async () => (await m.text('.pf-set-count')).join('') === '2/2' && (await playWord(m)) === 'Пауза',
      30_000,
      stages,
    );
  }
  await leader.ask({ op: 'clickCss', selector: '.pf-play' });
  for (const m of machines) await until('held with the room', () => engineIdle(m), 30_000, stages);
});

test('twenty members with long names fit the panel at 1024x600 without sideways scroll', async () => {
  const leader = machines[0];
  // Seventeen more participants: plain WebSocket clients of the room, as another program would join it.
  const long = (i) =>
    i % 2 ? `Гитара ${i} — очень длинное название устройства участника` : `Клавишныеинструментыбезпробелов${i}`.repeat(2);
  const clients = [];
  try {
    for (let i = 0; i < 17; i++) {
      const socket = new WebSocket(`ws://${relay}/live-sessions/ws?code=${code}&name=${encodeURIComponent(long(i))}`);
      await new Promise((resolve, reject) => {
        socket.addEventListener('open', resolve);
        socket.addEventListener('error', reject);
      });
      clients.push(socket);
    }
    await leader.ask({ op: 'viewport', width: 1024, height: 600 });
    await openPanel(leader, '.pf-group');
    await until('twenty members on the leader', async () => (await members(leader)).length === 20, 30_000);
    const overflow = await leader.ask({
      op: 'eval',
      fn: `() => [document.documentElement, document.querySelector('.group-dialog'), ...document.querySelectorAll('.group-member')]
        .filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.className || e.tagName)`,
    });
    await leader.ask({ op: 'eval', fn: `() => document.querySelector('.group-members').scrollIntoView()` });
    await leader.ask({ op: 'shot', name: 'group-room-panel-1024x600' });
    assert.deepEqual(overflow, [], 'nothing scrolls sideways');
  } finally {
    for (const socket of clients) socket.close();
  }
  await until('the extra participants gone', async () => (await members(leader)).length === 3, 30_000);
  await leader.ask({ op: 'key', key: 'Escape' });
  await leader.ask({ op: 'viewport', width: 1280, height: 800 });
});

test("a member's cut link is shown, nothing plays there alone, and it comes back", async () => {
  const [leader, kept, cut] = machines;
  for (const m of machines) assert.ok(await engineIdle(m), 'everyone holds before the cut');
  setLink(cut, 'down');
  try {
    // The room's socket notices the silence only after its idle limit.
    await openPanel(cut, '.pf-group');
    await until(
      'the lost room shown on the cut member',
      async () => (await cut.text('.group-problem')).some((p) => p.includes('Восстанавливаем подключение')),
      120_000,
    );
    await cut.ask({ op: 'key', key: 'Escape' });
    const arms = await arm(machines);
    // Its own play is refused with the notice.
    await cut.ask({ op: 'clickCss', selector: '.pf-play' });
    await until('the recovery notice on stage', async () =>
      (await cut.text('.pf-readout-label')).some((l) => l.includes('Восстанавливаем подключение')),
    );
    await leader.ask({ op: 'clickCss', selector: '.pf-play' });
    for (const m of [leader, kept]) {
      await until('playing without the cut member', async () => (await playWord(m)) === 'Пауза', 30_000, stages);
    }
    await firstSounds([leader, kept], arms.slice(0, 2), 30_000, stages);
    assert.equal(await cut.ask({ op: 'first', arm: arms[2] }), null, 'the cut member sounded');
    assert.ok(await engineIdle(cut));
  } finally {
    setLink(cut, 'up');
  }
  // Back in the room while the others play: it waits for the leader instead of joining the song midway.
  await openPanel(cut, '.pf-group');
  await until(
    'the member back in the room',
    async () => (await cut.text('.group-problem')).some((p) => p.startsWith('Связь восстановлена')),
    120_000,
  );
  await cut.ask({ op: 'key', key: 'Escape' });
  assert.ok(await engineIdle(cut), 'the member joined a running song by itself');
  assert.notEqual(await playWord(cut), 'Пауза');
  assert.equal(await playWord(leader), 'Пауза', 'the leader still plays');

  // The leader's pause clears the wait; its next play starts all three again.
  await leader.ask({ op: 'clickCss', selector: '.pf-play' });
  for (const m of machines) await until('held with the room', async () => (await playWord(m)) !== 'Пауза', 30_000);
  await openPanel(leader, '.pf-group');
  // The room drops the member's old connection only once a packet of it fails after the link is back; its
  // leaving would withdraw a start made before (nobody plays without a member who is in the room).
  await until('the old connection gone from the room', async () => (await members(leader)).length === 3, 120_000);
  await until(
    'the member ready again',
    async () => (await leader.text('.group-member-state')).filter((s) => s === 'готов — интернет').length === 2,
    120_000,
  );
  await leader.ask({ op: 'key', key: 'Escape' });
  const again = await arm(machines);
  await leader.ask({ op: 'clickCss', selector: '.pf-play' });
  await firstSounds(machines, again, 30_000, stages);
});

test('a leader whose group is the room alone plays its own start with the members', async (t) => {
  const [leader, ...others] = machines;
  // Held first, then everyone leaves the group the earlier cases made.
  if ((await playWord(leader)) === 'Пауза') await leader.ask({ op: 'clickCss', selector: '.pf-play' });
  for (const m of machines) await until('held before leaving', () => engineIdle(m), 30_000, stages);
  for (const m of machines) {
    await openPanel(m, '.pf-group');
    await m.ask({ op: 'click', role: 'button', name: 'Выйти из группы' });
    await until('out of the group', async () => (await m.text('.group-chip')).length === 0, 30_000);
  }
  const pickInternet = async (m) => {
    await m.ask({ op: 'eval', fn: `() => { document.querySelector('.group-dialog .group-more').open = true; }` });
    await m.ask({ op: 'click', role: 'button', name: 'Интернет', exact: true });
  };
  await pickInternet(leader);
  await leader.ask({ op: 'click', role: 'button', name: 'Создать группу' });
  // No LAN beside the room: the leader hears its start only as the room's echo.
  await until('the room alone on the leader', async () => (await leader.text('.group-chip')).join() === 'Интернет', 30_000);
  code = (await leader.text('.group-code-value')).join('').replace(/\D/g, '');
  assert.match(code, /^\d{6}$/);
  for (const m of others) {
    await pickInternet(m);
    await joinByCode(m, code, 'the member in the new room');
    await m.ask({ op: 'key', key: 'Escape' });
  }
  await until('three members on the leader', async () => (await members(leader)).length === 3, 30_000);
  await leader.ask({ op: 'key', key: 'Escape' });

  // The members have not had the song yet: the leader's play is held until they are ready for it.
  const arms = await arm(machines);
  await leader.ask({ op: 'clickCss', selector: '.pf-play' });
  for (const m of machines) await until('playing with the room', async () => (await playWord(m)) === 'Пауза', 60_000, stages);
  const firsts = await firstSounds(machines, arms, 30_000, stages);
  t.diagnostic(`room-only leader's start: first frames spread ${spreadText(firsts)}`);
  assert.ok(Math.max(...firsts) - Math.min(...firsts) < 500, `the engines started apart: ${spreadText(firsts)}`);

  // One pause, echoed back too, holds everyone.
  await leader.ask({ op: 'clickCss', selector: '.pf-play' });
  for (const m of machines) await until('held with the room', () => engineIdle(m), 30_000, stages);
});

// A stage and its engine, read together: the engine first, since the page shows a stop before it asks
// the engine for it.
async function look(m) {
  const engine = (await m.ask({ op: 'invoke', cmd: 'audio_status', args: {} })).ok;
  const [play, halt] = await Promise.all([playWord(m), m.text('.pf-halt p')]);
  return { playing: engine.playing, position: engine.position, play, halt };
}
const shown = ({ playing, play, halt }) => ({ playing, play, halt });

test('a member who leaves mid-song is gone from every page, and once it joins again it is listed once and plays the running song', async (t) => {
  const [leader, kept, away] = machines;
  // The names each page lists, its panel opened for the reading.
  const listed = (ms) =>
    Promise.all(
      ms.map(async (m) => {
        await openPanel(m, '.pf-group');
        const names = (await m.text('.group-member-name')).sort();
        await m.ask({ op: 'key', key: 'Escape' });
        return names;
      }),
    );
  const each = (lists, names) => lists.every((list) => JSON.stringify(list) === JSON.stringify([...names].sort()));
  if ((await playWord(leader)) !== 'Пауза') await leader.ask({ op: 'clickCss', selector: '.pf-play' });
  for (const m of machines) await until('playing with the room', async () => (await look(m)).playing, 60_000, stages);
  await openPanel(away, '.pf-group');
  await away.ask({ op: 'click', role: 'button', name: 'Выйти из группы' });
  await until('out of the group', async () => (await away.text('.group-chip')).length === 0, 30_000);
  let names = null;
  await until(
    'the member gone from the others',
    async () => {
      names = await listed([leader, kept]);
      return each(names, NAMES.slice(0, 2));
    },
    30_000,
    () => ({ names, participants: web.service.rooms.rooms.get(code)?.participants() }),
  );
  // Its own choice: stopped with the group's song, nothing to tell.
  assert.deepEqual(shown(await look(away)), { playing: false, play: 'Плей', halt: [] }, 'the member that left goes on with the song');

  // Its panel still open, the code's field with it, the member joins again by the code, this time by the
  // way the panel offers first.
  await away.ask({ op: 'eval', fn: `() => { document.querySelector('.group-dialog .group-more').open = true; }` });
  await away.ask({ op: 'click', role: 'button', name: 'Авто', exact: true });
  await away.ask({ op: 'fill', placeholder: '000 000', value: code });
  await away.ask({ op: 'click', role: 'button', name: 'Подключиться' });
  await until('the member back in the room', () => confirmed(away, 'Подключено'), 30_000);
  await away.ask({ op: 'key', key: 'Escape' });
  await until(
    'the member listed once on every page',
    async () => {
      names = await listed(machines);
      return each(names, NAMES);
    },
    30_000,
    () => ({ names, participants: web.service.rooms.rooms.get(code)?.participants() }),
  );
  let seen = null;
  await until(
    'the member plays the running song',
    async () => {
      seen = await look(away);
      return seen.playing && seen.play === 'Пауза' && seen.halt.length === 0;
    },
    60_000,
    async () => ({ seen, ...(await stages()) }),
  );
  // Where both engines stand, read at once: the member joined where the leader plays, not behind or ahead.
  const [mine, theirs] = (await Promise.all([look(leader), look(away)])).map((s) => s.position);
  t.diagnostic(`the rejoined member ${((theirs - mine) * 1000).toFixed(0)} ms from the leader`);
  assert.ok(Math.abs(mine - theirs) < 1, `the member plays at ${theirs} s, the leader at ${mine} s`);
});

test('a member whose room link is cut mid-song plays while its socket cannot tell, then shows that it stopped, why and what comes next', async () => {
  // The member that joined again by the panel's first way in the case before.
  const [leader, kept, cut] = machines;
  if ((await playWord(leader)) !== 'Пауза') await leader.ask({ op: 'clickCss', selector: '.pf-play' });
  const playing = async (m) => {
    const s = await look(m);
    return s.playing && s.play === 'Пауза';
  };
  for (const m of machines) await until('playing with the room', () => playing(m), 60_000, stages);
  assert.deepEqual(shown(await look(cut)), { playing: true, play: 'Пауза', halt: [] });
  let seen = null;
  setLink(cut, 'down');
  try {
    // Nothing tells the socket of the cut before its idle limit: until then the member plays, and says so.
    await until(
      'the lost room shown on the member',
      async () => {
        seen = await look(cut);
        return !seen.playing && seen.halt.length > 0;
      },
      120_000,
      async () => ({ seen, ...(await stages()) }),
    );
    seen = await look(cut);
    assert.equal(seen.playing, false);
    assert.notEqual(seen.play, 'Пауза');
    assert.deepEqual(seen.halt, [
      'Этот компьютер не играет',
      'Связь с группой потеряна. Восстанавливаем подключение…',
      'Песню снова запустит ведущее устройство, когда связь с группой вернётся.',
    ]);
    assert.ok((await look(kept)).playing, 'the member still in the room plays on');
  } finally {
    setLink(cut, 'up');
  }
  await until(
    'the restored room shown on the member',
    async () => {
      seen = await look(cut);
      return seen.halt[1] === 'Связь восстановлена. Повторно подготовьте группу перед запуском.';
    },
    120_000,
    () => seen,
  );
  assert.equal(seen.playing, false, 'the member joined the running song by itself');
  assert.notEqual(seen.play, 'Пауза');
  assert.equal(seen.halt.at(-1), 'Дождитесь, пока ведущее устройство запустит песню снова.');
  assert.equal(await playWord(leader), 'Пауза', 'the leader still plays');

  // The leader's pause and its next play start everyone again, the notice gone.
  await leader.ask({ op: 'clickCss', selector: '.pf-play' });
  for (const m of machines) await until('held with the room', () => engineIdle(m), 30_000, stages);
  await openPanel(leader, '.pf-group');
  await until('the old connection gone from the room', async () => (await members(leader)).length === 3, 120_000);
  await until(
    'the member ready again',
    async () => (await leader.text('.group-member-state')).filter((s) => s === 'готов — интернет').length === 2,
    120_000,
  );
  await leader.ask({ op: 'key', key: 'Escape' });
  await leader.ask({ op: 'clickCss', selector: '.pf-play' });
  await until(
    'the member plays again',
    async () => {
      seen = await look(cut);
      return seen.playing && seen.play === 'Пауза' && seen.halt.length === 0;
    },
    60_000,
    () => seen,
  );
});
