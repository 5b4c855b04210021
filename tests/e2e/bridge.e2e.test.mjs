// The loopback bridge in a real browser: `gigwarden --serve` serves the page to Debian's chromium,
// and the page invokes commands over the bridge's WebSocket.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startServer } from './serve.mjs';

const browserPath = process.env.GW_CHROMIUM ?? '/usr/bin/chromium';

let server;
let profile;
let context;

before(async () => {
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
  if (server) assert.equal(await server.stop(), 0, 'the bridge stops cleanly');
  if (profile) await rm(profile, { recursive: true, force: true });
});

test('the page invokes commands over the bridge and gets their answers', async () => {
  const page = await context.newPage();
  const response = await page.goto(server.url);
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-security-policy'], /^default-src 'self'; script-src 'self';/);
  await page.waitForFunction(() => window.__GIGWARDEN_IPC__ !== undefined);
  assert.equal(await page.evaluate(() => window.__GIGWARDEN_IPC__.transport), 'bridge');

  // Real commands from the page: a file the test made, a command that does not exist, a window-only call.
  const project = join(server.home, 'song.json');
  await writeFile(project, '{"title":"Ёлка"}');
  const answers = await page.evaluate((path) => new Promise((resolve) => {
    const ipc = window.__GIGWARDEN_IPC__;
    const got = [];
    ipc.subscribe((message) => {
      if (!(message.id >= 9000)) return;  // the page's own calls and events
      got.push(message);
      if (got.length === 4) resolve(got.sort((a, b) => a.id - b.id));
    });
    ipc.post(JSON.stringify({ id: 9001, cmd: 'path_exists', args: { path } }));
    ipc.post(JSON.stringify({ id: 9002, cmd: 'read_text', args: { path } }));
    ipc.post(JSON.stringify({ id: 9003, cmd: 'x', args: {} }));
    ipc.post(JSON.stringify({ id: 9004, op: 'window:set_size', args: { width: 800, height: 600 } }));
  }), project);
  assert.deepEqual(answers, [
    { id: 9001, ok: true },
    { id: 9002, ok: '{"title":"Ёлка"}' },
    { id: 9003, error: 'Command x not found' },
    { id: 9004, error: 'window operations need the desktop window' },
  ]);

  // A reload without the token in the address still reaches the bridge through the cookie.
  await page.goto(server.origin + '/');
  await page.waitForFunction(() => window.__GIGWARDEN_IPC__ !== undefined);
  const again = await page.evaluate(() => new Promise((resolve) => {
    window.__GIGWARDEN_IPC__.subscribe((message) => { if (message.id === 9007) resolve(message); });
    window.__GIGWARDEN_IPC__.post(JSON.stringify({ id: 9007, cmd: 'metro_se', args: {} }));
  }));
  assert.deepEqual(again, { id: 9007, error: 'Command metro_se not found' });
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
