// Sounds switched from the page: the front end keeps the stand-in companion running, shows its state,
// starts it again from the perform view after it died, and sends a chosen block's preset to it. The
// stand-in logs every request line it receives.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFile, mkdir, readFile, writeFile, mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PROJECT_KEY, openBrowser, project } from './browser.mjs';
import { sleep, until as waitUntil } from './support.mjs';

// The companion's own words, which the page must show as they are.
const REFUSAL = '<b>Rig</b> "offline"';

const freePort = () => new Promise((resolve, reject) => {
  const probe = createServer();
  probe.once('error', reject);
  probe.listen(0, '127.0.0.1', () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});

const until = (what, check, timeoutMs = 10_000) => waitUntil(what, check, timeoutMs);

let b;
let home;
let log;
let pidFile;
const started = new Set();

const requests = async () => (await readFile(log, 'utf8').catch(() => '')).split('\n').filter((l) => l !== '');
const companionPid = async () => Number((await readFile(pidFile, 'utf8').catch(() => '')).trim());

before(async () => {
  const program = process.env.GW_COMPANION_STANDIN;
  if (!program) throw new Error('GW_COMPANION_STANDIN names the stand-in companion program');
  home = await mkdtemp(join(tmpdir(), 'gw-presets-'));
  const folder = join(home, 'local', 'Programs', 'Gigwarden Mixloft');
  await mkdir(folder, { recursive: true });
  await copyFile(program, join(folder, 'Gigwarden Mixloft.exe'));
  log = join(home, 'requests.log');
  pidFile = join(home, 'companion.pid');
  const port = await freePort();
  await writeFile(join(folder, 'companion.json'), JSON.stringify({
    port,
    requestLog: log,
    pidFile,
    lifetimeSeconds: 300,
    faults: [{ command: 'prepare', kind: 'reject', text: REFUSAL, times: 1 }],
  }));
  b = await openBrowser({
    env: {
      GW_TEST_COMPANION_PORT: String(port),
      LOCALAPPDATA: join(home, 'local'),
      GIGWARDEN_MIXLOFT_PATH: undefined,
      GIGWARDEN_AB_HOST_PATH: undefined,
      ProgramFiles: undefined,
    },
  });
});

after(async () => {
  // Only the companions this test started, by their ids.
  started.add(await companionPid());
  for (const pid of started) {
    if (!pid) continue;
    try { process.kill(pid, 'SIGTERM'); } catch { /* already gone */ }
  }
  if (b) assert.equal(await b.close(), 0, 'the bridge stops cleanly');
  await rm(home, { recursive: true, force: true });
});

function storedProject() {
  const stored = project([['Сет', ['Песня']]]);
  stored.presetDestinations = [{ id: 'rig', name: 'Mixloft', kind: 'mixloft', enabled: true, mixoTargetId: 'guitar' }];
  stored.presetGroups = [{ id: 'g1', name: 'Гитара', targetId: 'rig' }];
  stored.presets = [
    { id: 'p1', name: 'Чистый', program: 3, group: 'g1' },
    { id: 'p2', name: 'Соло', program: 12, group: 'g1' },
  ];
  stored.effectGroups = [{ id: 'eg1', name: 'Эффекты', targetId: 'rig' }];
  stored.effects = [{ id: 'fx1', name: 'Дилей', cc: 20, group: 'eg1' }];
  stored.tracks.t1.blocks = [
    { id: 'b1', name: 'Куплет', bars: 8, bpm: 120, sig: [4, 4], presetId: 'p1', overrides: {}, mutedStemIds: [] },
    { id: 'b2', name: 'Припев', bars: 8, bpm: 120, sig: [4, 4], presetId: 'p2', overrides: { fx1: true }, mutedStemIds: [] },
  ];
  return stored;
}

test('the companion is kept running and shown, a chosen block reaches it, and a dead one is started again', async () => {
  const { page } = b;
  await b.start({
    [PROJECT_KEY]: JSON.stringify(storedProject()),
    'tennowick-audio-settings-v1': JSON.stringify({ mixloftEnabled: true }),
  });

  // The frame launched the companion and asks for its status.
  const item = page.locator('.companion-status');
  await until('the companion shown ready', async () => (await item.textContent()).includes('Готов'));
  const first = await until('the companion started', companionPid);
  started.add(first);
  assert.ok((await requests()).includes('{"command":"status"}'));

  // The preset requests since `from`, without the status and progress polls.
  const presetRequests = async (from) =>
    (await requests()).slice(from).filter((l) => !l.includes('"status"') && !l.includes('preparationStatus'));
  const activate = /^\{"command":"activate","generation":\d+,"targetId":"guitar"\}$/;

  // Once the companion answers, the selected block's preset is sent to it; the companion refuses it,
  // and its words are shown as text.
  const notice = page.locator('.context-notice');
  await notice.waitFor();
  assert.equal(await notice.locator('.notice-strip-message').textContent(), REFUSAL);
  assert.equal(await notice.locator('b').count(), 0);
  assert.deepEqual(await presetRequests(0), ['{"async":true,"ccs":[],"command":"prepare","program":3,"targetId":"guitar"}']);
  await notice.getByRole('button', { name: 'Закрыть' }).click();

  // Choosing the chorus prepares its preset with its modification on the rack, then switches to it.
  const before = (await requests()).length;
  await page.getByRole('list', { name: 'Блоки' }).getByRole('button', { name: /^Припев 8/ }).click();
  const sent = await until('the chorus preset activated', async () => {
    const fresh = await presetRequests(before);
    return fresh.length >= 2 && fresh;
  });
  assert.equal(sent[0], '{"async":true,"ccs":[{"cc":20,"value":127}],"command":"prepare","program":12,"targetId":"guitar"}');
  assert.match(sent[1], activate);
  await sleep(500);
  assert.equal((await presetRequests(before)).length, 2, 'sent once');

  // The companion dies: the frame shows it offline.
  process.kill(first, 'SIGTERM');
  await until('the companion shown offline', async () => (await item.textContent()).includes('Нет связи'));

  // The perform view offers to start it, and it comes back.
  await page.getByRole('button', { name: 'Выступление' }).click();
  const view = page.getByRole('region', { name: 'Выступление' });
  await view.waitFor();
  // A keep-awake failure (no session bus here) takes the status line until it is dismissed.
  const statusLine = async (locator) => {
    const problem = view.locator('.pf-problem');
    if (await problem.count()) await problem.getByRole('button', { name: 'Закрыть' }).click().catch(() => {});
    return (await locator.count()) > 0;
  };
  const start = view.getByRole('button', { name: 'Запустить Mixloft' });
  await until('the start button', () => statusLine(start));
  await start.click();
  const again = await until('a new companion process', async () => {
    const pid = await companionPid();
    return pid && pid !== first && pid;
  });
  started.add(again);
  const chip = view.locator('.pf-companion');
  await until('the chip shown ready', async () => (await statusLine(chip)) && (await chip.textContent()).includes('Готов'));
  assert.deepEqual(b.pageErrors, []);
});
