// The REST routes' own rules: sign-in by code, revisions, the audio registry against the storage
// folder, shares that expire by the service's clock, and the preflight pages of another origin send.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { WebService } from '../server.mjs';
import { loadModules } from '../main.mjs';

let service;
let base;
let root;

before(async () => {
  root = await mkdtemp(join(tmpdir(), 'gw-standin-'));
  service = new WebService();
  await loadModules(service);
  base = `http://127.0.0.1:${await service.listen()}`;
  await call('POST', '/_test/storage', { body: { base: 'https://storage.test', root } });
});

after(async () => {
  await service.close();
  await rm(root, { recursive: true, force: true });
});

async function call(method, path, { body, token } = {}) {
  const headers = {};
  if (body !== undefined) headers['content-type'] = 'application/json';
  if (token) headers.authorization = `Bearer ${token}`;
  const reply = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await reply.text();
  return { status: reply.status, body: text ? JSON.parse(text) : null, headers: reply.headers };
}

async function signIn(email) {
  await call('POST', '/api/auth/code', { body: { email } });
  const { body: sent } = await call('GET', `/_test/auth/code?email=${encodeURIComponent(email)}`);
  const wrong = await call('POST', '/api/auth/session', { body: { email, code: 'nope', device: 'desktop' } });
  assert.equal(wrong.status, 401);
  const { status, body } = await call('POST', '/api/auth/session', { body: { email, code: sent.code, device: 'desktop' } });
  assert.equal(status, 200);
  assert.equal(body.email, email);
  return body.token;
}

test('sign-in by code; requests without a valid token are refused', async () => {
  const token = await signIn('a@example.com');
  assert.equal((await call('GET', '/api/repertoire')).status, 401);
  assert.equal((await call('GET', '/api/repertoire', { token })).body, null);
  await call('DELETE', '/api/auth/session', { token });
  assert.equal((await call('GET', '/api/repertoire', { token })).status, 401);
});

test('the repertoire moves by revisions; a stale base gets 409', async () => {
  const token = await signIn('rev@example.com');
  assert.deepEqual((await call('PUT', '/api/repertoire', { token, body: { document: { v: 1 }, base_revision: null } })).body, { revision: 1 });
  assert.equal((await call('PUT', '/api/repertoire', { token, body: { document: { v: 2 }, base_revision: null } })).status, 409);
  assert.deepEqual((await call('PUT', '/api/repertoire', { token, body: { document: { v: 2 }, base_revision: 1 } })).body, { revision: 2 });
  assert.deepEqual((await call('GET', '/api/repertoire', { token })).body, { revision: 2, document: { v: 2 } });
});

test('audio: registered, stored, completed, verified, shared, then cleared batch by batch', async () => {
  const email = 'audio@example.com';
  const token = await signIn(email);
  const bytes = Buffer.from('riff-bytes');
  const checksum = createHash('sha256').update(bytes).digest('hex');
  const file = { file_name: 'a.wav', size_bytes: bytes.length, checksum };
  assert.equal((await call('POST', '/api/audio', { token, body: file })).status, 409);
  await call('PUT', '/api/storage/account', {
    token,
    body: { endpoint: 'https://s3.test', region: 'r', bucket: 'b', access_key: 'AKIA1234', secret_key: 's' },
  });
  const { body: reg } = await call('POST', '/api/audio', { token, body: file });
  assert.match(reg.upload_url, /^https:\/\/storage\.test\/upload\/[0-9a-f]+\?expect=x-gw-checksum:/);
  assert.equal((await call('POST', `/api/audio/${reg.id}/complete`, { token })).status, 409);
  const key = new URL(reg.upload_url).pathname.split('/').pop();
  await writeFile(join(root, 'uploads', key), bytes);
  assert.deepEqual((await call('POST', `/api/audio/${reg.id}/complete`, { token })).body, { id: reg.id });
  assert.deepEqual((await call('POST', `/api/audio/${reg.id}/verify`, { token })).body, { verified: true });
  assert.deepEqual((await call('POST', '/api/audio', { token, body: file })).body, { id: reg.id, already_present: true });
  assert.deepEqual((await call('GET', '/api/storage/status', { token })).body, { objectCount: 1 });

  const content = await fetch(`${base}/api/audio/${reg.id}/content`, { headers: { authorization: `Bearer ${token}` } });
  assert.deepEqual(Buffer.from(await content.arrayBuffer()), bytes);

  const { body: share } = await call('POST', '/api/repertoire-shares', { token, body: { project: { tracks: {} }, audioIds: [reg.id] } });
  assert.match(share.token, /^[0-9a-f]{64}$/);
  const read = await call('GET', `/api/repertoire-shares/${share.token}`);
  assert.deepEqual(read.body.audio, [{ id: reg.id, fileName: 'a.wav', sizeBytes: bytes.length, checksum }]);
  assert.equal((await fetch(`${base}/api/repertoire-shares/${share.token}/audio/${reg.id}`)).status, 200);
  await call('POST', '/_test/clock', { body: { offsetMs: 25 * 3600 * 1000 } });
  assert.equal((await call('GET', `/api/repertoire-shares/${share.token}`)).status, 410);
  await call('POST', '/_test/clock', { body: { offsetMs: 0 } });

  await writeFile(join(root, 'uploads', key), 'damaged');
  assert.equal((await call('POST', `/api/audio/${reg.id}/verify`, { token })).status, 503);
  assert.deepEqual((await call('DELETE', '/api/audio?batch_size=1', { token })).body, { removed: 1, remaining: 0 });
  assert.deepEqual((await call('GET', '/api/audio', { token })).body, []);
});

test('pages of another origin: preflight answered, every reply admits them', async () => {
  const preflight = await fetch(`${base}/api/repertoire`, { method: 'OPTIONS' });
  assert.equal(preflight.status, 204);
  assert.match(preflight.headers.get('access-control-allow-headers'), /authorization/);
  assert.equal((await call('GET', '/api/nothing')).headers.get('access-control-allow-origin'), '*');
});
