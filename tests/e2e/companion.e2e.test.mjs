// The companion commands end to end through the loopback bridge: the program starts the stand-in companion
// that the test installed where the search looks, then drives it; the stand-in logs every request line it
// receives, which must be exactly the requests the protocol prescribes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFile, mkdir, readFile, writeFile, mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './serve.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A loopback port that was free a moment ago.
const freePort = () => new Promise((resolve, reject) => {
  const probe = createServer();
  probe.once('error', reject);
  probe.listen(0, '127.0.0.1', () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});

let server;
let home;
let exe;
let log;
let pidFile;
let seen = 0;

// The request lines the stand-in received since the last call.
async function sent() {
  const lines = (await readFile(log, 'utf8').catch(() => '')).split('\n').filter((l) => l !== '');
  const fresh = lines.slice(seen);
  seen = lines.length;
  return fresh;
}

const poll = (id) => `{"command":"preparationStatus","requestId":"${id}"}`;
const status = '{"command":"status"}';

before(async () => {
  const program = process.env.GW_COMPANION_STANDIN;
  if (!program) throw new Error('GW_COMPANION_STANDIN names the stand-in companion program');
  home = await mkdtemp(join(tmpdir(), 'gw-companion-'));
  const folder = join(home, 'local', 'Programs', 'Gigwarden Mixloft');
  await mkdir(folder, { recursive: true });
  exe = join(folder, 'Gigwarden Mixloft.exe');
  await copyFile(program, exe);
  log = join(home, 'requests.log');
  pidFile = join(home, 'companion.pid');
  const port = await freePort();
  await writeFile(join(folder, 'companion.json'), JSON.stringify({
    port,
    requestLog: log,
    pidFile,
    lifetimeSeconds: 300,
    faults: [{ command: 'control', kind: 'reject', text: '<b>Rig</b> "offline"', times: 1 }],
  }));
  server = await startServer({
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
  // Only the companion this test started, by its id.
  const pid = Number((await readFile(pidFile, 'utf8').catch(() => '')).trim());
  if (pid) {
    try { process.kill(pid, 'SIGTERM'); } catch { /* already gone */ }
  }
  if (server) assert.equal(await server.stop(), 0);
  await rm(home, { recursive: true, force: true });
});

test('the companion is launched, asked and driven with the exact requests of the protocol', async () => {
  assert.deepEqual(await server.invoke('ab_host_launch', {}),
    { ok: { launched: true, alreadyRunning: false, path: exe } });

  let reply;
  for (let i = 0; i < 500; i++) {
    reply = await server.invoke('ab_host_status', {});
    if (reply.ok) break;
    await sleep(10);
  }
  assert.ok(reply.ok, JSON.stringify(reply));
  assert.equal(Object.keys(reply.ok).length, 43);
  assert.deepEqual(Object.keys(reply.ok).slice(0, 3), ['ok', 'protocolVersion', 'hostVersion']);
  assert.deepEqual([reply.ok.protocolVersion, reply.ok.targetId, reply.ok.activeBankSlot], [3, 'default', -1]);
  assert.deepEqual(await sent(), [status]);

  assert.deepEqual(await server.invoke('ab_host_launch', { preferredPath: null }),
    { ok: { launched: false, alreadyRunning: true, path: '' } });
  assert.deepEqual(await sent(), [status]);

  const prepared = await server.invoke('ab_host_prepare', { targetId: 'guitar', program: 12, ccs: [{ cc: 7, value: 100 }, [11, 0]] });
  assert.deepEqual([prepared.ok.prepared, prepared.ok.targetId], [true, 'guitar']);
  assert.deepEqual(await sent(), [
    '{"async":true,"ccs":[{"cc":7,"value":100},{"cc":11,"value":0}],"command":"prepare","program":12,"targetId":"guitar"}',
    poll('prep-1'), poll('prep-1'), poll('prep-1'),
  ]);

  const activated = await server.invoke('ab_host_activate', { targetId: 'guitar', generation: prepared.ok.generation });
  assert.equal(activated.ok.activated, true);
  assert.deepEqual(await sent(), [`{"command":"activate","generation":${prepared.ok.generation},"targetId":"guitar"}`]);

  // The companion's own words reach the page as they are.
  assert.deepEqual(await server.invoke('ab_host_control', { targetId: 'guitar', ccs: [] }), { error: '<b>Rig</b> "offline"' });
  assert.equal((await server.invoke('ab_host_control', { targetId: 'guitar', ccs: [] })).ok.targetId, 'guitar');
  assert.deepEqual(await sent(), Array(2).fill('{"ccs":[],"command":"control","targetId":"guitar"}'));

  const bank = await server.invoke('ab_host_load_bank', {
    bankId: 'set-1', slots: [{ slot: 0, targetId: 'guitar', program: 1, ccs: [{ cc: 1, value: 2 }] }, [3, 'default', 128]],
  });
  assert.deepEqual([bank.ok.bankReady, bank.ok.bankId, bank.ok.bankSlots.length], [true, 'set-1', 2]);
  assert.deepEqual(await sent(), [
    '{"async":true,"bankId":"set-1","command":"loadBank","slots":[{"ccs":[{"cc":1,"value":2}],"program":1,"slot":0,' +
      '"targetId":"guitar"},{"ccs":[],"program":128,"slot":3,"targetId":"default"}]}',
    poll('prep-2'), poll('prep-2'), poll('prep-2'),
  ]);

  const plain = await server.invoke('ab_host_activate_bank_slot', { slot: 3 });
  assert.deepEqual([plain.ok.activated, plain.ok.activeBankSlot], [true, 3]);
  assert.deepEqual(await sent(), ['{"command":"activateBankSlot","slot":3}']);

  const guarded = await server.invoke('ab_host_activate_bank_slot', { slot: 0, bankId: 'set-1' });
  assert.deepEqual([guarded.ok.activated, guarded.ok.activeBankSlot], [true, 0]);
  assert.deepEqual(await sent(), [status, '{"bankId":"set-1","ccs":[],"command":"activateBankSlot","leaseId":null,"slot":0}']);

  assert.deepEqual(await server.invoke('ab_host_activate_bank_slot', { slot: 0, bankId: 'Set-1' }),
    { error: 'Mixloft pedalboard bank changed before activation' });
  assert.deepEqual(await sent(), [status]);

  // A request for a song that is not loaded never reaches the companion.
  for (const [cmd, args] of [
    ['ab_host_prepare', { targetId: 'guitar', program: 1, ccs: [], expectedTrackId: 'song-x' }],
    ['ab_host_control', { targetId: 'guitar', ccs: [], expectedTrackId: 'song-x', expectedEntryIndex: 0 }],
    ['ab_host_activate', { targetId: 'guitar', generation: 1, expectedTrackId: 'song-x' }],
    ['ab_host_load_bank', { bankId: 'set-1', slots: [], expectedTrackId: 'song-x' }],
    ['ab_host_activate_bank_slot', { slot: 0, expectedTrackId: 'song-x' }],
  ]) {
    assert.deepEqual(await server.invoke(cmd, args), { error: 'pedalboard song changed' }, cmd);
  }
  // Nor does a request whose arguments cannot be read.
  const refused = await server.invoke('ab_host_prepare', { targetId: 'guitar', program: 256, ccs: [] });
  assert.match(refused.error, /program/);
  assert.deepEqual(await sent(), []);
});
