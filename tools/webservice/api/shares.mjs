// Repertoire shares: a chosen part of a project with its audio, read by anyone holding the token
// for a day (by the service's clock).
import { HttpError, readJson, sendJson } from '../server.mjs';
import { entryOf, sendObject, storageUrl } from './audio.mjs';
import { authenticate, cloudState, hex, userById } from './state.mjs';

const DAY_MS = 24 * 60 * 60 * 1000;

export function register(service) {
  const state = cloudState(service);

  function shareOf(token) {
    const share = state.shares.get(token);
    if (!share) throw new HttpError(404, { error: 'Ссылка на репертуар не найдена' });
    if (service.clock.now() > share.expiresAt) throw new HttpError(410, { error: 'Срок действия ссылки на репертуар истёк' });
    return share;
  }

  function sharedEntry(token, id) {
    const share = shareOf(token);
    if (!share.audioIds.includes(id)) throw new HttpError(404, { error: 'Аудиофайл не найден' });
    return entryOf(userById(state, share.userId), id);
  }

  service.route('POST', '/api/repertoire-shares', async ({ req, res }) => {
    const user = authenticate(state, req);
    const { project, audioIds } = await readJson(req);
    if (typeof project !== 'object' || project === null || !Array.isArray(audioIds))
      throw new HttpError(400, { error: 'Неверный запрос' });
    for (const id of audioIds) entryOf(user, id);
    const token = hex(32);
    state.shares.set(token, { userId: user.id, project, audioIds, expiresAt: service.clock.now() + DAY_MS });
    sendJson(res, 200, { token });
  });

  service.route('GET', '/api/repertoire-shares/:token', ({ res, params }) => {
    const share = shareOf(params.token);
    const owner = userById(state, share.userId);
    const audio = share.audioIds.map((id) => {
      const e = entryOf(owner, id);
      return { id: e.id, fileName: e.fileName, sizeBytes: e.sizeBytes, checksum: e.checksum };
    });
    sendJson(res, 200, { project: share.project, audio });
  });

  service.route('GET', '/api/repertoire-shares/:token/audio/:id/url', ({ res, params }) => {
    sendJson(res, 200, { url: storageUrl(state, sharedEntry(params.token, params.id)), headers: {} });
  });

  service.route('GET', '/api/repertoire-shares/:token/audio/:id', ({ res, params }) => {
    sendObject(state, res, sharedEntry(params.token, params.id));
  });
}
