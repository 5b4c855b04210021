// A scripted web service for the client's tests: every request is recorded, and each answer is
// taken from a script of replies (a status with a body, a failure, or silence until aborted).

import { CloudClient } from './client';
import type { SecretVault, SessionStore } from './session';

export type Reply =
  { status: number; body?: unknown; text?: string } | 'hang' | { fail: string } | ((request: RecordedRequest) => Reply);

export interface RecordedRequest {
  method: string;
  url: string;
  headers: Record<string, string>;
  body: unknown;
}

export const BASE = 'https://service.test/api';

export function memoryStore(entries: Record<string, string> = {}): SessionStore & { data: Map<string, string> } {
  const data = new Map(Object.entries(entries));
  return {
    data,
    getItem: (key) => data.get(key) ?? null,
    setItem: (key, value) => void data.set(key, value),
    removeItem: (key) => void data.delete(key),
  };
}

/** Seals by reversing behind a marker; a text it did not make fails to open. */
export const reversingVault: SecretVault = {
  protect: async (text) => `sealed:${[...text].reverse().join('')}`,
  unprotect: async (text) => {
    if (!text.startsWith('sealed:')) throw new Error('not sealed here');
    return [...text.slice(7)].reverse().join('');
  },
  isProtected: (text) => text.startsWith('sealed:'),
};

export function scriptedService(script: Reply[] | ((request: RecordedRequest) => Reply)) {
  const requests: RecordedRequest[] = [];
  const pauses: number[] = [];
  const queue = Array.isArray(script) ? [...script] : null;
  const fetch = (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const headers = { ...(init?.headers as Record<string, string>) };
    const request: RecordedRequest = {
      method: init?.method ?? 'GET',
      url: String(input),
      headers,
      body: typeof init?.body === 'string' ? JSON.parse(init.body) : undefined,
    };
    requests.push(request);
    let reply: Reply = queue
      ? queue.length > 1
        ? queue.shift()!
        : queue[0]
      : (script as (r: RecordedRequest) => Reply)(request);
    while (typeof reply === 'function') reply = reply(request);
    if (reply === 'hang') {
      return new Promise((_, reject) =>
        init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))),
      );
    }
    if ('fail' in reply) return Promise.reject(new TypeError(reply.fail));
    const text = reply.text ?? (reply.body === undefined ? '' : JSON.stringify(reply.body));
    const nullBody = reply.status === 204 || reply.status === 205 || reply.status === 304;
    return Promise.resolve(new Response(nullBody ? null : text, { status: reply.status }));
  };
  return { fetch: fetch as typeof globalThis.fetch, requests, pauses, sleep: async (ms: number) => void pauses.push(ms) };
}

export function clientFor(
  service: ReturnType<typeof scriptedService>,
  { store = memoryStore(), shareToken = null as string | null, vault = reversingVault as SecretVault | null } = {},
) {
  return new CloudClient(BASE, { fetch: service.fetch, store, vault, sleep: service.sleep }, shareToken);
}

/** A stored sign-in of the scripted service, its token sealed. */
export function signedInStore(token = 'tok-1', userId = 'u1', email = 'me@example.com') {
  return memoryStore({
    [`gigwarden-session-v1:${BASE}`]: JSON.stringify({ token: `sealed:${[...token].reverse().join('')}`, userId, email }),
  });
}
