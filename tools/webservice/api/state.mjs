// What the REST routes keep per running service: users and their sessions, sign-in codes, repertoires,
// storage accounts, the audio registry and shares, and where the storage peer keeps the bytes.
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { HttpError } from '../server.mjs';

const states = new WeakMap();

export function cloudState(service) {
  let state = states.get(service);
  if (!state) {
    state = {
      users: new Map(), // email -> user
      sessions: new Map(), // token -> userId
      codes: new Map(), // email -> code
      oauth: new Map(), // state -> { userId, kind }
      shares: new Map(), // token -> share
      providers: [
        { id: 'yandex_disk', name: 'Яндекс Диск', configured: true },
        { id: 'google_drive', name: 'Google Drive', configured: true },
        { id: 's3', name: 'S3', configured: true },
      ],
      // The storage peer: its HTTPS base address and the folder it serves (uploads land in root/uploads).
      storage: { base: '', root: '' },
    };
    states.set(service, state);
  }
  return state;
}

export const hex = (bytes) => randomBytes(bytes).toString('hex');

export function userByEmail(state, email) {
  let user = state.users.get(email);
  if (!user) {
    user = { id: `user-${hex(6)}`, email, repertoire: null, storage: null, audio: new Map() };
    state.users.set(email, user);
  }
  return user;
}

export function userById(state, id) {
  for (const user of state.users.values()) if (user.id === id) return user;
  return undefined;
}

/** The signed-in user of a request, or a 401. */
export function authenticate(state, req) {
  const header = req.headers.authorization ?? '';
  const match = /^Bearer (.+)$/.exec(header);
  const user = match ? userById(state, state.sessions.get(match[1]) ?? '') : undefined;
  if (!user) throw new HttpError(401, { error: 'Сессия истекла. Войдите в облако снова.' });
  return user;
}

export function requireStorage(user) {
  if (!user.storage) throw new HttpError(409, { error: 'Сначала подключите облако для проекта и аудиофайлов' });
}

export function objectPath(state, key) {
  return path.join(state.storage.root, 'uploads', key);
}

/** Size and SHA-256 of a stored object, or null when the storage has none. */
export function storedObject(state, key) {
  const file = objectPath(state, key);
  if (!state.storage.root || !fs.existsSync(file)) return null;
  const bytes = fs.readFileSync(file);
  return { sizeBytes: bytes.length, checksum: createHash('sha256').update(bytes).digest('hex') };
}

export const wireEntry = (entry) => ({
  id: entry.id,
  file_name: entry.fileName,
  size_bytes: entry.sizeBytes,
  checksum: entry.checksum,
});
