// An audio registry and a core for the transfer tests: the registry answers the client's requests
// as the web service would, the core hashes, uploads and downloads from memory.

import { vi } from 'vitest';
import type { AudioEntry } from '../api/client';
import type { CloudFiles } from '../api/files';
import { clientFor, scriptedService, signedInStore, type RecordedRequest, type Reply } from '../api/testing';

export interface RegistryOptions {
  entries?: AudioEntry[];
  /** Ids whose stored copy is gone: verify answers 503. */
  missingCopies?: string[];
  /** Names the registration reports as already present, with the id it names. */
  alreadyPresent?: Record<string, string>;
  /** The stored repertoire; PUT answers 409 unless its base is the stored revision. */
  repertoire?: { revision: number; document: unknown } | null;
  /** Requests answered otherwise, by "METHOD path". */
  overrides?: Record<string, Reply>;
}

export function fakeRegistry(options: RegistryOptions = {}) {
  const entries = new Map((options.entries ?? []).map((e) => [e.id, { ...e }]));
  const missing = new Set(options.missingCopies ?? []);
  const store = { repertoire: options.repertoire ?? null };
  let next = 1;
  const service = scriptedService((request: RecordedRequest): Reply => {
    const path = request.url.replace(/^https:\/\/service\.test\/api/, '');
    const override = options.overrides?.[`${request.method} ${path}`];
    if (override) return override;
    if (request.method === 'GET' && path === '/repertoire') return { status: 200, body: store.repertoire };
    if (request.method === 'PUT' && path === '/repertoire') {
      const { document, base_revision: base } = request.body as { document: unknown; base_revision: number | null };
      if ((store.repertoire?.revision ?? null) !== base) return { status: 409, body: { error: 'репертуар изменён' } };
      store.repertoire = { revision: (base ?? 0) + 1, document };
      return { status: 200, body: { revision: store.repertoire.revision } };
    }
    if (request.method === 'GET' && path === '/audio')
      return {
        status: 200,
        body: [...entries.values()].map((e) => ({
          id: e.id,
          file_name: e.fileName,
          size_bytes: e.sizeBytes,
          checksum: e.checksum,
        })),
      };
    if (request.method === 'POST' && path === '/audio') {
      const body = request.body as { file_name: string; size_bytes: number; checksum: string; repair_id?: string };
      const present = options.alreadyPresent?.[body.file_name];
      if (present && body.repair_id === undefined) return { status: 200, body: { id: present, already_present: true } };
      const id = body.repair_id ?? `id${next++}`;
      entries.set(id, { id, fileName: body.file_name, sizeBytes: body.size_bytes, checksum: body.checksum });
      return { status: 200, body: { id, upload_url: `https://storage.test/upload/${id}`, upload_headers: { 'x-k': 'v' } } };
    }
    const verify = /^\/audio\/([^/]+)\/verify$/.exec(path);
    if (verify) {
      const id = decodeURIComponent(verify[1]);
      return missing.has(id) || !entries.has(id)
        ? { status: 503, body: { error: 'нет копии' } }
        : { status: 200, body: { verified: true } };
    }
    const complete = /^\/audio\/([^/]+)\/complete$/.exec(path);
    if (complete) {
      missing.delete(decodeURIComponent(complete[1]));
      return { status: 200, body: { id: decodeURIComponent(complete[1]) } };
    }
    return { status: 404 };
  });
  const client = clientFor(service, { store: signedInStore() });
  return {
    client,
    service,
    entries,
    cloud: store,
    calls: (method: string, pattern: RegExp) => service.requests.filter((r) => r.method === method && pattern.test(r.url)),
  };
}

/** A core whose files are the given name -> [size, checksum]; uploads report halfway and the end. */
export function fakeFiles(files: Record<string, [number, string]> = {}) {
  const core = {
    digest: vi.fn(async (path: string) => {
      const file = files[path];
      if (!file) throw `${path}: No such file or directory`;
      return { sizeBytes: file[0], checksum: file[1] };
    }),
    upload: vi.fn(async (path: string, _url: string, _headers: Record<string, string>, onSent: (sent: number) => void) => {
      const size = files[path]?.[0] ?? 0;
      onSent(Math.floor(size / 2));
      onSent(size);
    }),
    download: vi.fn(async (request: { folder: string; fileName: string }) => `${request.folder}/${request.fileName}`),
    pathExists: vi.fn(async (path: string) => path in files),
  } satisfies CloudFiles;
  return core;
}

export const sum = (c: string) => c.repeat(64);
