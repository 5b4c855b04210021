// Sign-in with a one-time code sent by e-mail; tests read the code through /_test/auth/code.
import { HttpError, readJson, sendJson } from '../server.mjs';
import { authenticate, cloudState, hex, userByEmail } from './state.mjs';

export function register(service) {
  const state = cloudState(service);

  service.route('POST', '/api/auth/code', async ({ req, res }) => {
    const { email } = await readJson(req);
    if (typeof email !== 'string' || !/^[^@\s]+@[^@\s]+$/.test(email)) throw new HttpError(400, { error: 'Неверный адрес почты' });
    state.codes.set(email, String(100000 + Math.floor(Math.random() * 900000)));
    sendJson(res, 200, { sent: true });
  });

  service.route('POST', '/api/auth/session', async ({ req, res }) => {
    const { email, code, device } = await readJson(req);
    if (typeof email !== 'string' || typeof code !== 'string' || typeof device !== 'string')
      throw new HttpError(400, { error: 'Неверный запрос' });
    if (state.codes.get(email) !== code) throw new HttpError(401, { error: 'Неверный или устаревший код' });
    state.codes.delete(email);
    const user = userByEmail(state, email);
    const token = hex(32);
    state.sessions.set(token, user.id);
    sendJson(res, 200, { token, user_id: user.id, email });
  });

  service.route('DELETE', '/api/auth/session', ({ req, res }) => {
    authenticate(state, req);
    state.sessions.delete(req.headers.authorization.slice('Bearer '.length));
    sendJson(res, 200, { ok: true });
  });

  // Test calls: the code last sent to an address; a user's session tokens; ending a user's sessions.
  service.route('GET', '/_test/auth/code', ({ res, url }) => {
    const code = state.codes.get(url.searchParams.get('email') ?? '');
    if (!code) throw new HttpError(404, { error: 'no code sent' });
    sendJson(res, 200, { code });
  });
  service.route('GET', '/_test/auth/sessions', ({ res, url }) => {
    const user = state.users.get(url.searchParams.get('email') ?? '');
    sendJson(res, 200, [...state.sessions].filter(([, id]) => id === user?.id).map(([token]) => token));
  });
  service.route('POST', '/_test/auth/expire', async ({ req, res }) => {
    const { email } = await readJson(req);
    const user = state.users.get(email);
    for (const [token, id] of state.sessions) if (id === user?.id) state.sessions.delete(token);
    sendJson(res, 200, { ok: true });
  });
}
