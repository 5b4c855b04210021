// One repertoire document per user with revisions: a save names the revision it builds on and is
// refused with 409 when the stored one moved on.
import { HttpError, readJson, sendJson } from '../server.mjs';
import { authenticate, cloudState } from './state.mjs';

export function register(service) {
  const state = cloudState(service);

  service.route('GET', '/api/repertoire', ({ req, res }) => {
    const user = authenticate(state, req);
    sendJson(res, 200, user.repertoire);
  });

  service.route('PUT', '/api/repertoire', async ({ req, res }) => {
    const user = authenticate(state, req);
    const { document, base_revision: base } = await readJson(req);
    if (document === undefined || (base !== null && !Number.isInteger(base)))
      throw new HttpError(400, { error: 'Неверный запрос' });
    const stored = user.repertoire?.revision ?? null;
    if (base !== stored) throw new HttpError(409, { error: 'Репертуар изменён с другого устройства' });
    user.repertoire = { revision: (stored ?? 0) + 1, document };
    sendJson(res, 200, { revision: user.repertoire.revision });
  });
}
