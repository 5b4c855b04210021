// The loopback bridge in a real browser: `gigwarden --serve` serves the page to Debian's chromium,
// and the page invokes a command over the bridge's WebSocket.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const app = process.env.GIGWARDEN_BIN;
const browserPath = process.env.GW_CHROMIUM ?? '/usr/bin/chromium';
const startTimeoutMs = 30_000;

let server;
let profile;
let context;

function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(app, ['--serve', '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    const timer = setTimeout(() => reject(new Error('no "serving" line in time')), startTimeoutMs);
    child.once('exit', (code) => reject(new Error(`gigwarden --serve exited early with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^serving (http:\/\/127\.0\.0\.1:(\d+))\/\?token=([0-9a-f]{64})$/.exec(line);
      if (!m) return;
      clearTimeout(timer);
      resolve({ child, url: line.slice('serving '.length), origin: m[1], token: m[3] });
    });
  });
}

before(async () => {
  assert.ok(app, 'GIGWARDEN_BIN names the program under test');
  server = await startServer();
  profile = await mkdtemp(join(tmpdir(), 'gw-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await context?.close();
  if (server) {
    const exited = new Promise((resolve) => server.child.once('exit', (code, signal) => resolve({ code, signal })));
    server.child.kill('SIGTERM');
    const { code } = await exited;
    assert.equal(code, 0, 'the bridge stops cleanly');
  }
  if (profile) await rm(profile, { recursive: true, force: true });
});

test('the page invokes a command over the bridge and gets its answer', async () => {
  const page = await context.newPage();
  const response = await page.goto(server.url);
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-security-policy'], /^default-src 'self'; script-src 'self';/);
  await page.waitForFunction(() => window.__GIGWARDEN_IPC__ !== undefined);
  assert.equal(await page.evaluate(() => window.__GIGWARDEN_IPC__.transport), 'bridge');

  const answers = await page.evaluate(() => new Promise((resolve) => {
    const ipc = window.__GIGWARDEN_IPC__;
    const got = [];
    ipc.subscribe((message) => {
      got.push(message);
      if (got.length === 2) resolve(got.sort((a, b) => a.id - b.id));
    });
    ipc.post(JSON.stringify({ id: 1, cmd: 'x', args: {} }));
    ipc.post(JSON.stringify({ id: 2, op: 'window:set_size', args: { width: 800, height: 600 } }));
  }));
  assert.deepEqual(answers, [
    { id: 1, error: 'Command x not found' },
    { id: 2, error: 'window operations need the desktop window' },
  ]);

  // A reload without the token in the address still reaches the bridge through the cookie.
  await page.goto(server.origin + '/');
  await page.waitForFunction(() => window.__GIGWARDEN_IPC__ !== undefined);
  const again = await page.evaluate(() => new Promise((resolve) => {
    window.__GIGWARDEN_IPC__.subscribe(resolve);
    window.__GIGWARDEN_IPC__.post(JSON.stringify({ id: 7, cmd: 'metro_se', args: {} }));
  }));
  assert.deepEqual(again, { id: 7, error: 'Command metro_se not found' });
  await page.close();
});

test('requests without the token are refused', async () => {
  const noToken = await fetch(server.origin + '/invoke', { method: 'POST', body: '{"cmd":"x","args":{}}' });
  assert.equal(noToken.status, 403);
  const page = await fetch(server.origin + '/');
  assert.equal(page.status, 403);
  const withToken = await fetch(server.origin + '/invoke', {
    method: 'POST',
    headers: { Authorization: `Bearer ${server.token}` },
    body: '{"cmd":"x","args":{}}',
  });
  assert.deepEqual(await withToken.json(), { error: 'Command x not found' });
});
