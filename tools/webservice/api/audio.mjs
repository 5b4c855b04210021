// The registry of uploaded audio: registration hands out an upload address of the storage peer, the
// upload is then completed and verified; downloads go straight to the storage or through the service.
import fs from 'node:fs';
import { HttpError, readJson, sendJson } from '../server.mjs';
import { authenticate, cloudState, hex, objectPath, requireStorage, storedObject, wireEntry } from './state.mjs';

const SHA256 = /^[0-9a-f]{64}$/;

export function entryOf(user, id) {
  const entry = user.audio.get(id);
  if (!entry) throw new HttpError(404, { error: 'Аудиофайл не найден' });
  return entry;
}

/** Sends an object's bytes, or 404 when the storage lost it. */
export function sendObject(state, res, entry) {
  const file = objectPath(state, entry.key);
  if (!fs.existsSync(file)) throw new HttpError(404, { error: 'Файл отсутствует в хранилище' });
  const size = fs.statSync(file).size;
  res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': size });
  fs.createReadStream(file).pipe(res);
}

export function storageUrl(state, entry) {
  return `${state.storage.base}/uploads/${entry.key}`;
}

export function register(service) {
  const state = cloudState(service);
  const complete = (user) => [...user.audio.values()].filter((e) => e.complete);

  function remove(user, entry) {
    user.audio.delete(entry.id);
    fs.rmSync(objectPath(state, entry.key), { force: true });
  }

  function registration(entry) {
    return {
      id: entry.id,
      upload_url: `${state.storage.base}/upload/${entry.key}?expect=x-gw-checksum:${entry.checksum}`,
      upload_headers: { 'x-gw-checksum': entry.checksum },
      already_present: false,
    };
  }

  service.route('GET', '/api/audio', ({ req, res }) => {
    sendJson(res, 200, complete(authenticate(state, req)).map(wireEntry));
  });

  service.route('POST', '/api/audio', async ({ req, res }) => {
    const user = authenticate(state, req);
    requireStorage(user);
    const { file_name: fileName, size_bytes: sizeBytes, checksum, repair_id: repairId } = await readJson(req);
    if (typeof fileName !== 'string' || fileName === '' || !Number.isInteger(sizeBytes) || sizeBytes < 0 || !SHA256.test(checksum ?? ''))
      throw new HttpError(400, { error: 'Неверное описание аудиофайла' });
    if (repairId !== undefined) {
      const entry = entryOf(user, repairId);
      if (entry.checksum !== checksum || entry.sizeBytes !== sizeBytes)
        throw new HttpError(409, { error: 'Для восстановления нужна та же версия файла' });
      return sendJson(res, 200, registration(entry));
    }
    const same = complete(user).find((e) => e.checksum === checksum && e.sizeBytes === sizeBytes && e.fileName === fileName);
    if (same) return sendJson(res, 200, { id: same.id, already_present: true });
    const entry = { id: hex(8), key: hex(16), fileName, sizeBytes, checksum, complete: false };
    user.audio.set(entry.id, entry);
    sendJson(res, 200, registration(entry));
  });

  service.route('POST', '/api/audio/:id/complete', ({ req, res, params }) => {
    const user = authenticate(state, req);
    const entry = entryOf(user, params.id);
    const stored = storedObject(state, entry.key);
    if (!stored || stored.sizeBytes !== entry.sizeBytes || stored.checksum !== entry.checksum)
      throw new HttpError(409, { error: 'Загрузка аудиофайла не завершена' });
    // A newer version of a file replaces the one of the same name.
    for (const other of complete(user)) if (other.fileName === entry.fileName && other.id !== entry.id) remove(user, other);
    entry.complete = true;
    sendJson(res, 200, { id: entry.id });
  });

  service.route('POST', '/api/audio/:id/verify', ({ req, res, params }) => {
    const entry = entryOf(authenticate(state, req), params.id);
    const stored = storedObject(state, entry.key);
    if (!stored || stored.checksum !== entry.checksum) throw new HttpError(503, { error: 'Копия аудиофайла в хранилище недоступна' });
    sendJson(res, 200, { verified: true });
  });

  service.route('GET', '/api/audio/:id/url', ({ req, res, params }) => {
    const entry = entryOf(authenticate(state, req), params.id);
    sendJson(res, 200, { url: storageUrl(state, entry), headers: {} });
  });

  service.route('GET', '/api/audio/:id/content', ({ req, res, params }) => {
    sendObject(state, res, entryOf(authenticate(state, req), params.id));
  });

  service.route('DELETE', '/api/audio/:id', ({ req, res, params }) => {
    const user = authenticate(state, req);
    remove(user, entryOf(user, params.id));
    sendJson(res, 200, { ok: true });
  });

  service.route('DELETE', '/api/audio', ({ req, res, url }) => {
    const user = authenticate(state, req);
    const size = Number(url.searchParams.get('batch_size') ?? '100');
    if (!Number.isInteger(size) || size < 1) throw new HttpError(400, { error: 'batch_size' });
    const batch = [...user.audio.values()].slice(0, size);
    for (const entry of batch) remove(user, entry);
    sendJson(res, 200, { removed: batch.length, remaining: user.audio.size });
  });

  // Test call: the registry of a user as it is, incomplete entries included.
  service.route('GET', '/_test/audio', ({ res, url }) => {
    const user = state.users.get(url.searchParams.get('email') ?? '');
    sendJson(res, 200, user ? [...user.audio.values()] : []);
  });
}
