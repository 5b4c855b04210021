// A band of three computers on a LAN of the test's own (tests/lan/netns-run -n 3): each runs
// `gigwarden --serve` with its own JACK dummy server and chromium on its page. The group is made from
// the group panel alone: the first creates it, the others join by its code; everyone sees the members,
// and once each opened the stage the members are shown ready for the master's song. A member whose link
// is cut mid-song shows on its stage, beside its engine's state, that it stopped, why and what comes next.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { PROJECT_KEY, project } from './browser.mjs';
import { CAPTURE_OUTPUT, arm, confirmed, firstSounds, joinByCode, playWord, position, spreadText, startMachine, testLan } from './group_band.mjs';
import { until } from './support.mjs';

const NAMES = ['Бас', 'Клавиши', 'Барабаны и перкуссия левый край'];
let machines = [];

before(async () => {
  const { namespaces } = testLan();
  assert.ok(namespaces.length >= 3, 'runs under tests/lan/netns-run -n 3');
  machines = namespaces.slice(0, 3).map(startMachine);
  const band = project([['Концерт', ['Первая песня', 'Вторая песня']]]);
  // Songs of two minutes: a member's lost link and its return end before the master's song does.
  for (const song of Object.values(band.tracks)) song.blocks[0].bars = 64;
  const stored = JSON.stringify(band);
  const items = (name) => ({
    [PROJECT_KEY]: stored,
    'gigwarden:group-device-name': name,
    'tennowick-audio-settings-v1': CAPTURE_OUTPUT,
  });
  await Promise.all(machines.map((m, i) => m.ask({ op: 'start', items: items(NAMES[i]), firstFrame: true })));
});

after(async () => {
  await Promise.all(machines.map((m) => m.stop()));
});

async function openPanelOnLan(m) {
  await m.ask({ op: 'clickCss', selector: '.app-topbar .group-trigger' });
  await m.ask({ op: 'clickCss', selector: '.group-dialog .group-more summary' });
  await m.ask({ op: 'click', role: 'button', name: 'Локальная сеть', exact: true });
}

test('a LAN group of three is made from the panel and shows its members', async () => {
  const [master, ...members] = machines;
  await openPanelOnLan(master);
  await master.ask({ op: 'click', role: 'button', name: 'Создать группу' });
  await until('the group on the master', () => confirmed(master, 'Группа создана'), 30_000);
  const [shown] = await master.text('.group-code-value');
  const code = shown.replace(/\D/g, '');
  assert.match(code, /^\d{6}$/);
  for (const m of members) {
    await openPanelOnLan(m);
    await joinByCode(m, code);
  }
  await until('three members on the master', async () => (await master.text('.group-member')).length === 3, 30_000);
  const names = await master.text('.group-member-name');
  assert.deepEqual([...names].sort(), [...NAMES].sort());
  await master.ask({ op: 'shot', name: 'group-panel-1280x800' });
  await master.ask({ op: 'viewport', width: 1024, height: 600 });
  await master.ask({ op: 'shot', name: 'group-panel-1024x600' });
  const widths = await master.ask({
    op: 'eval',
    fn: `() => { const d = document.querySelector('.group-dialog'); const e = document.documentElement;
      return [e.scrollWidth - e.clientWidth, d.scrollWidth - d.clientWidth]; }`,
  });
  assert.deepEqual(widths, [0, 0], 'nothing scrolls sideways');
});

test('the keyboard alone reaches every control of the panel', async () => {
  const master = machines[0];
  await master.ask({
    op: 'eval',
    fn: `() => { window.__controls = [...document.querySelectorAll('.group-dialog button, .group-dialog input, .group-dialog summary')]
        .filter((el) => el.checkVisibility());
      document.querySelector('.app-topbar .group-trigger').focus(); }`,
  });
  const reached = new Set();
  // Bounded: the panel holds far fewer controls than this.
  for (let i = 0; i < 60; i++) {
    await master.ask({ op: 'key', key: 'Tab' });
    const index = await master.ask({ op: 'eval', fn: `() => window.__controls.indexOf(document.activeElement)` });
    if (index >= 0) reached.add(index);
  }
  const total = await master.ask({ op: 'eval', fn: `() => window.__controls.length` });
  assert.equal(reached.size, total);
  await master.ask({ op: 'key', key: 'Escape' });
});

test('on stage the members are shown ready for the master song', async () => {
  for (const m of machines) {
    await m.ask({ op: 'key', key: 'Escape' });
    await m.ask({ op: 'viewport', width: 1280, height: 800 });
    await m.ask({ op: 'click', role: 'button', name: 'Выступление' });
  }
  const master = machines[0];
  await master.ask({ op: 'clickCss', selector: '.pf-group .group-trigger' });
  await until(
    'both members ready',
    async () => (await master.text('.group-member-state')).filter((s) => s.startsWith('готов')).length === 2,
    30_000,
  );
  const play = await machines[1].ask({
    op: 'eval',
    fn: `() => { const key = document.querySelector('.pf-play'); return [key.disabled, key.title]; }`,
  });
  assert.deepEqual(play, [true, 'Запуск с ведущего устройства'], "a member's play key waits for the master");
  await master.ask({ op: 'shot', name: 'group-stage-1280x800' });
  await master.ask({ op: 'viewport', width: 1024, height: 600 });
  await master.ask({ op: 'shot', name: 'group-stage-1024x600' });
});

test("the master's play starts everyone, and its seek and next song are followed by all", async (t) => {
  const [master] = machines;
  for (const m of machines) await m.ask({ op: 'viewport', width: 1280, height: 800 });
  await master.ask({ op: 'key', key: 'Escape' });
  const arms = await arm(machines);
  await master.ask({ op: 'clickCss', selector: '.pf-play' });
  for (const m of machines) await until('playing with the group', async () => (await playWord(m)) === 'Пауза', 30_000);
  // The engines' first sounds, from their capture clients on one monotonic clock. The machine is shared
  // with other work here: the bound only tells a start at the wrong instant from load.
  const firsts = await firstSounds(machines, arms);
  const spread = Math.max(...firsts) - Math.min(...firsts);
  t.diagnostic(`first frames spread ${spreadText(firsts)}`);
  assert.ok(spread < 500, `the engines started ${spread.toFixed(1)} ms apart`);
  // The master's seek to the middle of the song, while everyone plays: each one goes on from there.
  await master.ask({ op: 'clickCss', selector: '.pf-progress' });
  for (const m of machines.slice(1)) {
    await until(
      'the seek followed',
      async () => {
        const [mine, theirs, words] = await Promise.all([position(master), position(m), Promise.all(machines.map(playWord))]);
        return mine > 5 && Math.abs(mine - theirs) < 1 && words.every((w) => w === 'Пауза');
      },
      30_000,
    );
  }
  await master.ask({ op: 'clickCss', selector: '.pf-play' });
  for (const m of machines) await until('held with the group', async () => (await playWord(m)) !== 'Пауза', 30_000);
  await master.ask({ op: 'click', role: 'button', name: 'След. трек' });
  for (const m of machines) {
    await until('on the second song', async () => (await m.text('.pf-set-count')).join('') === '2/2', 30_000);
  }
});

test('a member whose link drops mid-song shows that it stopped, and why, until the master starts again', async () => {
  const [master, kept, cut] = machines;
  const setLink = (state) => execFileSync('ip', ['-n', cut.ns, 'link', 'set', 'eth0', state]);
  // The member's stage and its engine, read together.
  const look = async (m) => {
    const [play, halt, engine] = await Promise.all([
      playWord(m),
      m.text('.pf-halt p'),
      m.ask({ op: 'invoke', cmd: 'audio_status', args: {} }).then((r) => r.ok),
    ]);
    return { play, halt, playing: engine.playing };
  };
  await master.ask({ op: 'clickCss', selector: '.pf-play' });
  for (const m of machines)
    await until('playing with the group', async () => (await look(m)).playing && (await playWord(m)) === 'Пауза', 30_000);
  assert.deepEqual(await look(cut), { play: 'Пауза', halt: [], playing: true });
  let seen = null;
  setLink('down');
  try {
    await until(
      'the lost link shown on the member',
      async () => {
        seen = await look(cut);
        return !seen.playing && seen.halt.length > 0;
      },
      30_000,
      () => seen,
    );
    seen = await look(cut); // the keys read after the notice came
    assert.notEqual(seen.play, 'Пауза', 'the stage shows the stopped engine as playing');
    assert.equal(seen.playing, false);
    assert.equal(seen.halt[0], 'Этот компьютер не играет');
    assert.equal(seen.halt[1], 'Локальная связь потеряна. Восстанавливаем подключение…');
    assert.equal(seen.halt.at(-1), 'Песню снова запустит ведущее устройство, когда связь с группой вернётся.');
    assert.ok((await look(kept)).playing, 'the member still connected plays on');
  } finally {
    setLink('up');
  }
  await until(
    'the restored link shown on the member',
    async () => {
      seen = await look(cut);
      return seen.halt[1] === 'Связь восстановлена. Повторно подготовьте группу перед запуском.';
    },
    60_000,
    () => seen,
  );
  assert.equal(seen.playing, false, 'the member joined the running song by itself');
  assert.notEqual(seen.play, 'Пауза');
  // The master's pause and its next play start everyone again, the notice gone.
  await master.ask({ op: 'clickCss', selector: '.pf-play' });
  for (const m of machines) await until('held with the group', async () => !(await look(m)).playing, 30_000);
  await master.ask({ op: 'clickCss', selector: '.pf-play' });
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
