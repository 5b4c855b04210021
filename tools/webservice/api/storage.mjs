// The user's own storage account: an S3 bucket checked when it is saved, or a provider connected
// through the service's OAuth pages (a test call completes the authorization).
import fs from 'node:fs';
import { HttpError, readJson, sendJson } from '../server.mjs';
import { authenticate, cloudState, hex, objectPath, userByEmail } from './state.mjs';

const PROVIDERS = new Set(['yandex_disk', 'google_drive']);

export function register(service) {
  const state = cloudState(service);
  const now = () => new Date(service.clock.now()).toISOString();

  service.route('GET', '/api/storage/account', ({ req, res }) => {
    sendJson(res, 200, authenticate(state, req).storage);
  });

  service.route('PUT', '/api/storage/account', async ({ req, res }) => {
    const user = authenticate(state, req);
    const body = await readJson(req);
    const fields = ['endpoint', 'region', 'bucket', 'access_key', 'secret_key'];
    if (fields.some((name) => typeof body[name] !== 'string' || body[name] === ''))
      throw new HttpError(400, { error: 'Заполните все поля хранилища' });
    if (!/^https:\/\//.test(body.endpoint)) throw new HttpError(400, { error: 'S3 endpoint должен использовать HTTPS' });
    if (body.secret_key === 'wrong') throw new HttpError(400, { error: 'Хранилище отклонило ключи доступа' });
    user.storage = {
      kind: 's3',
      endpoint: body.endpoint,
      region: body.region,
      bucket: body.bucket,
      accessKeyHint: `…${body.access_key.slice(-4)}`,
      verifiedAt: now(),
    };
    sendJson(res, 200, user.storage);
  });

  service.route('DELETE', '/api/storage/account', ({ req, res }) => {
    authenticate(state, req).storage = null;
    sendJson(res, 200, { ok: true });
  });

  service.route('GET', '/api/storage/providers', ({ req, res }) => {
    authenticate(state, req);
    sendJson(res, 200, state.providers);
  });

  service.route('GET', '/api/storage/status', ({ req, res }) => {
    sendJson(res, 200, { objectCount: authenticate(state, req).audio.size });
  });

  service.route('POST', '/api/storage/oauth/:kind', ({ req, res, params, url }) => {
    const user = authenticate(state, req);
    if (!PROVIDERS.has(params.kind)) throw new HttpError(404, { error: 'Неизвестное хранилище' });
    const key = hex(16);
    state.oauth.set(key, { userId: user.id, kind: params.kind });
    const origin = `${req.socket.encrypted ? 'https' : 'http'}://${req.headers.host ?? url.host}`;
    sendJson(res, 200, { authorization_url: `${origin}/oauth/${params.kind}?state=${key}` });
  });

  // Test calls: where the storage peer is; finishing a provider's authorization for a user.
  service.route('POST', '/_test/storage', async ({ req, res }) => {
    const { base, root } = await readJson(req);
    if (typeof base !== 'string' || typeof root !== 'string') throw new HttpError(400, { error: 'base and root' });
    fs.mkdirSync(objectPath({ storage: { root } }, ''), { recursive: true });
    state.storage = { base: base.replace(/\/+$/, ''), root };
    sendJson(res, 200, { ok: true });
  });
  service.route('POST', '/_test/oauth/complete', async ({ req, res }) => {
    const { email, kind, account } = await readJson(req);
    if (!PROVIDERS.has(kind)) throw new HttpError(400, { error: 'kind' });
    userByEmail(state, email).storage = { kind, account: account ?? email, verifiedAt: now() };
    sendJson(res, 200, { ok: true });
  });
}
