import { afterEach, describe, expect, test, vi } from 'vitest';
import { sampleProject } from '../../../project/fixtures';
import { CloudClient, CloudError, errorReason, firstSuccessfulSource, resolveStorageUrl } from './client';
import { BASE, clientFor, memoryStore, reversingVault, scriptedService, signedInStore, type Reply } from './testing';

const TOKEN = 'a'.repeat(64);
const SUM = 'c'.repeat(64);

afterEach(() => {
  vi.useRealTimers();
});

type Op = (c: CloudClient) => Promise<unknown>;

// operation, method, path, authorised, body, time limit, attempts, time-out text
const ENDPOINTS: [string, Op, string, string, boolean, unknown, number, number, string?][] = [
  ['requestCode', (c) => c.requestCode('me@x.org'), 'POST', '/auth/code', false, { email: 'me@x.org' }, 20000, 1],
  [
    'signIn',
    (c) => c.signIn('me@x.org', '123456', 'desktop'),
    'POST',
    '/auth/session',
    false,
    { email: 'me@x.org', code: '123456', device: 'desktop' },
    20000,
    1,
  ],
  ['loadRepertoire', (c) => c.loadRepertoire(), 'GET', '/repertoire', true, undefined, 20000, 2],
  [
    'saveRepertoire',
    (c) => c.saveRepertoire({ a: 1 }, 4),
    'PUT',
    '/repertoire',
    true,
    { document: { a: 1 }, base_revision: 4 },
    20000,
    2,
    'Не удалось сохранить репертуар: облако не ответило вовремя. Повторите попытку.',
  ],
  ['getStorageAccount', (c) => c.getStorageAccount(), 'GET', '/storage/account', true, undefined, 20000, 2],
  [
    'saveStorageAccount',
    (c) => c.saveStorageAccount({ endpoint: 'https://s3', region: 'r', bucket: 'b', accessKey: 'k', secretKey: 's' }),
    'PUT',
    '/storage/account',
    true,
    { endpoint: 'https://s3', region: 'r', bucket: 'b', access_key: 'k', secret_key: 's' },
    20000,
    1,
  ],
  ['removeStorageAccount', (c) => c.removeStorageAccount(), 'DELETE', '/storage/account', true, undefined, 20000, 1],
  ['listStorageProviders', (c) => c.listStorageProviders(), 'GET', '/storage/providers', true, undefined, 20000, 2],
  ['getStorageObjectCount', (c) => c.getStorageObjectCount(), 'GET', '/storage/status', true, undefined, 20000, 2],
  [
    'beginStorageOAuth',
    (c) => c.beginStorageOAuth('google_drive'),
    'POST',
    '/storage/oauth/google_drive',
    true,
    undefined,
    20000,
    1,
  ],
  [
    'createRepertoireShare',
    (c) => c.createRepertoireShare(sampleProject(), ['x']),
    'POST',
    '/repertoire-shares',
    true,
    { project: sampleProject(), audioIds: ['x'] },
    20000,
    1,
  ],
  ['loadRepertoireShare', (c) => c.loadRepertoireShare(TOKEN), 'GET', `/repertoire-shares/${TOKEN}`, false, undefined, 20000, 2],
  ['listAudio', (c) => c.listAudio(), 'GET', '/audio', true, undefined, 20000, 2],
  [
    'registerAudio',
    (c) => c.registerAudio({ fileName: 'a b.wav', sizeBytes: 5 }, SUM),
    'POST',
    '/audio',
    true,
    { file_name: 'a b.wav', size_bytes: 5, checksum: SUM },
    20000,
    1,
  ],
  [
    'registerAudio (repair)',
    (c) => c.registerAudio({ fileName: 'a.wav', sizeBytes: 5 }, SUM, 'id 7'),
    'POST',
    '/audio',
    true,
    { file_name: 'a.wav', size_bytes: 5, checksum: SUM, repair_id: 'id 7' },
    20000,
    1,
  ],
  [
    'verifyAudio',
    (c) => c.verifyAudio('a/b'),
    'POST',
    '/audio/a%2Fb/verify',
    true,
    undefined,
    60000,
    1,
    'Не удалось проверить аудиофайл в облаке. Повторите синхронизацию.',
  ],
  [
    'completeAudio',
    (c) => c.completeAudio('a/b'),
    'POST',
    '/audio/a%2Fb/complete',
    true,
    undefined,
    20000,
    1,
    'Не удалось подтвердить загрузку аудиофайла. Повторите синхронизацию.',
  ],
  [
    'completeAudio (repair)',
    (c) => c.completeAudio('x', true),
    'POST',
    '/audio/x/complete',
    true,
    undefined,
    360000,
    1,
    'Не удалось подтвердить загрузку аудиофайла. Повторите синхронизацию.',
  ],
  ['removeAudio', (c) => c.removeAudio('x y'), 'DELETE', '/audio/x%20y', true, undefined, 240000, 1],
  [
    'clearAudio',
    (c) => c.clearAudio(),
    'DELETE',
    '/audio?batch_size=1',
    true,
    undefined,
    240000,
    3,
    'Очистка облака не завершена. Проверьте соединение и повторите.',
  ],
];

describe('the endpoint table', () => {
  test.each(ENDPOINTS)('%s: request, attempts and retries', async (_, op, method, path, auth, body, _limit, attempts) => {
    const service = scriptedService([{ status: 503, body: { error: 'перегружен' } }]);
    const client = clientFor(service, { store: signedInStore('tok-1') });
    const failure = await op(client).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CloudError);
    expect(failure).toMatchObject({ name: 'CloudError', status: 503, message: 'перегружен' });
    expect(service.requests).toHaveLength(attempts);
    expect(service.pauses).toEqual(Array(attempts - 1).fill(250));
    for (const request of service.requests) {
      expect([request.method, request.url]).toEqual([method, BASE + path]);
      expect(request.headers.authorization).toBe(auth ? 'Bearer tok-1' : undefined);
      expect(request.body).toEqual(body);
      expect(request.headers['content-type']).toBe(body === undefined ? undefined : 'application/json');
    }
  });

  test.each(ENDPOINTS)('%s: time limit per attempt', async (_, op, _m, _p, _a, _b, limit, attempts, timeoutText) => {
    vi.useFakeTimers();
    const service = scriptedService(['hang']);
    const client = new CloudClient(BASE, { fetch: service.fetch, store: signedInStore(), vault: reversingVault });
    let settled: unknown = 'pending';
    void op(client).then(
      (v) => (settled = v),
      (e: unknown) => (settled = e),
    );
    await vi.advanceTimersByTimeAsync(limit * attempts + 250 * (attempts - 1) - 1);
    expect(settled).toBe('pending');
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toMatchObject({ status: 0, message: timeoutText ?? 'Сервер не ответил вовремя. Попробуйте ещё раз.' });
    expect(service.requests).toHaveLength(attempts);
  });
});

describe('one call', () => {
  test.each<[string, Reply[], string, unknown]>([
    ['a GET retried after a 503 returns the second reply', [{ status: 503 }, { status: 200, body: [] }], 'GET', []],
    ['a network failure is retried', [{ fail: 'reset' }, { status: 200, body: [] }], 'GET', []],
    ['both failing give the failure', [{ fail: 'reset' }], 'GET', 'Не удалось связаться с сервером: reset'],
    ['a 504 on the last attempt is the reply', [{ status: 504, text: '' }], 'GET', 'сервер ответил 504'],
    ['an unparsable 2xx body', [{ status: 200, text: '<html>' }], 'GET', 'сервер вернул неразборчивый ответ'],
    ['an unparsable error body', [{ status: 500, text: '<html>' }], 'GET', 'сервер ответил 500'],
    ['a POST is not retried on 503', [{ status: 503 }, { status: 200, body: {} }], 'POST', 'сервер ответил 503'],
  ])('%s', async (_, script, method, expected) => {
    const service = scriptedService(script);
    const client = clientFor(service, { store: signedInStore() });
    const run = method === 'GET' ? client.listAudio() : client.requestCode('x@y');
    const outcome = await run.catch((e: Error) => e.message);
    expect(outcome).toEqual(expected);
  });

  test('an empty 200 body is null; a JSON null repertoire means none stored yet', async () => {
    expect(await clientFor(scriptedService([{ status: 200 }]), { store: signedInStore() }).call('GET', '/x')).toBeNull();
    expect(
      await clientFor(scriptedService([{ status: 200, body: null }]), { store: signedInStore() }).loadRepertoire(),
    ).toBeNull();
  });

  test.each<[string, string | null, boolean, boolean]>([
    ['an authorised call signs out', null, true, false],
    ['a share-bound client keeps the sign-in', TOKEN, true, true],
    // A wrong code is a 401 to a call without authorization: the user stays signed in elsewhere.
    ['a call without authorization keeps it', null, false, true],
  ])('401: %s', async (_, shareToken, authorised, kept) => {
    const store = signedInStore();
    const service = scriptedService([{ status: 401, body: { error: 'нет доступа' } }]);
    const client = clientFor(service, { store, shareToken });
    const failure = await (authorised ? client.listAudio() : client.signIn('a@b', '1', 'desktop')).catch((e: CloudError) => e);
    expect(failure).toMatchObject({ status: 401, message: 'нет доступа' });
    expect(client.signedIn).toBe(kept);
    expect(store.data.size).toBe(kept ? 1 : 0);
  });
});

describe('the sign-in record', () => {
  const key = `gigwarden-session-v1:${BASE}`;

  test('is stored with the token sealed and read back by another instance', async () => {
    const store = memoryStore();
    const service = scriptedService([{ status: 200, body: { token: 'secret-token', user_id: 'u9', email: 'me@x.org' } }]);
    const first = clientFor(service, { store });
    expect(await first.signIn('me@x.org', '1', 'desktop')).toEqual({ userId: 'u9', email: 'me@x.org' });
    expect(store.data.get(key)).not.toContain('secret-token');
    const second = clientFor(scriptedService([{ status: 200, body: [] }]), { store });
    await second.listAudio();
    expect(second.signedIn).toBe(true);
  });

  test('a record holding the token in clear is read once and written again sealed', async () => {
    const store = memoryStore({ [key]: JSON.stringify({ token: 'plain', userId: 'u1', email: 'e' }) });
    const service = scriptedService([{ status: 200, body: [] }]);
    await clientFor(service, { store }).listAudio();
    expect(service.requests[0].headers.authorization).toBe('Bearer plain');
    expect(JSON.parse(store.data.get(key)!)).toEqual({ token: 'sealed:nialp', userId: 'u1', email: 'e' });
  });

  test('without a vault the token lives in memory only', async () => {
    const store = memoryStore({ [key]: JSON.stringify({ token: 'plain', userId: 'u1', email: 'e' }) });
    const client = clientFor(scriptedService([{ status: 200, body: { token: 't', user_id: 'u', email: 'e' } }]), {
      store,
      vault: null,
    });
    await client.signIn('e', '1', 'desktop');
    expect(client.signedIn).toBe(true);
    expect(store.data.size).toBe(0);
  });

  test.each([
    ['not JSON', '{'],
    ['no user', JSON.stringify({ token: 'sealed:x', userId: '' })],
    ['no token', JSON.stringify({ token: '', userId: 'u' })],
  ])('%s reads as signed out', (_, text) => {
    expect(clientFor(scriptedService([]), { store: memoryStore({ [key]: text }) }).signedIn).toBe(false);
  });

  test('a token sealed elsewhere is forgotten and the client hears it', async () => {
    const store = memoryStore({ [key]: JSON.stringify({ token: 'sealed-by-another', userId: 'u', email: '' }) });
    const vault = { ...reversingVault, isProtected: () => true };
    const service = scriptedService([{ status: 200, body: [] }]);
    const client = clientFor(service, { store, vault });
    const heard = vi.fn();
    client.onSessionChange(heard);
    await client.listAudio();
    expect(service.requests[0].headers.authorization).toBeUndefined();
    expect([client.signedIn, store.data.size, heard.mock.calls.length]).toEqual([false, 0, 1]);
  });
});

describe('shares', () => {
  const good = { project: sampleProject(), audio: [{ id: 'x', fileName: 'a.wav', sizeBytes: 3, checksum: SUM }] };

  test.each([
    ['63 characters', 'a'.repeat(63)],
    ['upper-case hex', 'A'.repeat(64)],
  ])('a token of %s fails before any request', async (_, token) => {
    const service = scriptedService([{ status: 200, body: good }]);
    await expect(clientFor(service).loadRepertoireShare(token)).rejects.toThrow('Некорректная ссылка репертуара.');
    expect(service.requests).toHaveLength(0);
  });

  test.each<[string, unknown]>([
    ['a rejected project', { ...good, project: { tracks: {} } }],
    ['audio that is no list', { ...good, audio: {} }],
    ['an item without a file name', { ...good, audio: [{ id: 'x', fileName: '', sizeBytes: 1, checksum: SUM }] }],
    ['a fractional size', { ...good, audio: [{ id: 'x', fileName: 'a', sizeBytes: 1.5, checksum: SUM }] }],
    ['an upper-case checksum', { ...good, audio: [{ id: 'x', fileName: 'a', sizeBytes: 1, checksum: SUM.toUpperCase() }] }],
  ])('%s is refused', async (_, body) => {
    await expect(clientFor(scriptedService([{ status: 200, body }])).loadRepertoireShare(TOKEN)).rejects.toThrow(
      'Не удалось прочитать репертуар по ссылке.',
    );
  });

  test('a good share comes back with its validated project', async () => {
    const share = await clientFor(scriptedService([{ status: 200, body: good }])).loadRepertoireShare(TOKEN);
    expect(share.audio).toEqual(good.audio);
    expect(Object.keys(share.project.tracks)).toEqual(['t1', 't2']);
  });
});

describe('download sources', () => {
  test.each<[string, string | null, Reply, string[]]>([
    [
      'storage address first, then the service',
      null,
      { status: 200, body: { url: 'https://bucket/x', headers: { Authorization: 'AWS k' } } },
      ['https://bucket/x|AWS k', `${BASE}/audio/i%201/content|Bearer tok-1`],
    ],
    [
      "a relative address is the service's",
      null,
      { status: 200, body: { url: '/files/x', headers: {} } },
      [`${BASE}/files/x|`, `${BASE}/audio/i%201/content|Bearer tok-1`],
    ],
    [
      'an extra header leaves only the service',
      null,
      { status: 200, body: { url: 'https://bucket/x', headers: { 'x-amz-date': 'd' } } },
      [`${BASE}/audio/i%201/content|Bearer tok-1`],
    ],
    [
      'another scheme leaves only the service',
      null,
      { status: 200, body: { url: 'ftp://bucket/x' } },
      [`${BASE}/audio/i%201/content|Bearer tok-1`],
    ],
    ['a failed lookup leaves only the service', null, { status: 500 }, [`${BASE}/audio/i%201/content|Bearer tok-1`]],
    [
      'a share reads through its own paths without authorization',
      TOKEN,
      { status: 200, body: { url: 'https://b/x' } },
      ['https://b/x|', `${BASE}/repertoire-shares/${TOKEN}/audio/i%201|`],
    ],
  ])('%s', async (_, shareToken, reply, expected) => {
    const service = scriptedService([reply]);
    const client = clientFor(service, { store: signedInStore('tok-1'), shareToken });
    const sources = await client.nativeAudioSources('i 1');
    expect(sources.map((s) => `${s.url}|${s.authorization}`)).toEqual(expected);
    expect(service.requests[0].url).toBe(
      shareToken ? `${BASE}/repertoire-shares/${TOKEN}/audio/i%201/url` : `${BASE}/audio/i%201/url`,
    );
  });

  test('signed out and not share-bound: 401 "Сначала войдите в облако"', async () => {
    await expect(clientFor(scriptedService([])).nativeAudioSources('x')).rejects.toMatchObject({
      status: 401,
      message: 'Сначала войдите в облако',
    });
  });

  test('a 401 of the lookup is passed on', async () => {
    const client = clientFor(scriptedService([{ status: 401 }]), { store: signedInStore() });
    await expect(client.nativeAudioSources('x')).rejects.toMatchObject({ status: 401 });
  });

  test.each<[string, (Error | string)[], string]>([
    ['no sources', [], 'Нет источника для скачивания.'],
    ['one failure is passed on', [new Error('диск полон')], 'диск полон'],
    [
      'two failures are combined',
      [new Error('403 Forbidden. '), new Error('таймаут...')],
      'Напрямую из облака: 403 Forbidden. Через сервер: таймаут.',
    ],
  ])('firstSuccessfulSource: %s', async (_, failures, message) => {
    const sources = failures.map((_, i) => ({ url: `u${i}`, authorization: '' }));
    await expect(firstSuccessfulSource(sources, (s) => Promise.reject(failures[Number(s.url.slice(1))]))).rejects.toThrow(
      message,
    );
  });

  test('firstSuccessfulSource takes the first success', async () => {
    const tried: string[] = [];
    const result = await firstSuccessfulSource(
      [
        { url: 'a', authorization: '' },
        { url: 'b', authorization: '' },
        { url: 'c', authorization: '' },
      ],
      async (s) => {
        tried.push(s.url);
        if (s.url === 'a') throw new Error('no');
        return s.url;
      },
    );
    expect([result, tried]).toEqual(['b', ['a', 'b']]);
  });
});

describe('replies with rules of their own', () => {
  test('verify answers anything but verified true with a status-0 failure', async () => {
    await expect(
      clientFor(scriptedService([{ status: 200, body: { verified: 'yes' } }]), { store: signedInStore() }).verifyAudio('x'),
    ).rejects.toMatchObject({ status: 0, message: 'Облако не подтвердило доступность аудиофайла.' });
  });

  test("complete returns the reply's id, else the given one", async () => {
    const client = clientFor(
      scriptedService([
        { status: 200, body: { id: 'final' } },
        { status: 200, body: {} },
      ]),
      { store: signedInStore() },
    );
    expect([await client.completeAudio('given'), await client.completeAudio('given')]).toEqual(['final', 'given']);
  });

  test('registration makes the upload address absolute and defaults its headers', async () => {
    const client = clientFor(scriptedService([{ status: 200, body: { id: 'r', upload_url: '/up/r', already_present: false } }]), {
      store: signedInStore(),
    });
    expect(await client.registerAudio({ fileName: 'a', sizeBytes: 1 }, SUM)).toEqual({
      id: 'r',
      uploadUrl: `${BASE}/up/r`,
      uploadHeaders: {},
      alreadyPresent: false,
    });
  });

  test('the object count falls back to the audio list on 404', async () => {
    const service = scriptedService([
      { status: 404 },
      {
        status: 200,
        body: [
          { id: 'a', file_name: 'a' },
          { id: 'b', file_name: 'b' },
        ],
      },
    ]);
    expect(await clientFor(service, { store: signedInStore() }).getStorageObjectCount()).toBe(2);
  });

  test.each<[string, Reply[], number | string, string[]]>([
    [
      'batches until nothing remains',
      [
        { status: 200, body: { removed: 1, remaining: 1 } },
        { status: 200, body: { removed: 1, remaining: 0 } },
      ],
      2,
      ['1/1', '2/0'],
    ],
    ['absent remaining ends it', [{ status: 200, body: { removed: 3 } }], 3, ['3/0']],
    [
      'a batch removing nothing while files remain',
      [{ status: 200, body: { removed: 0, remaining: 2 } }],
      'В облаке ещё остались файлы. Повторите очистку.',
      ['0/2'],
    ],
    ['a malformed result', [{ status: 200, body: { removed: -1 } }], 'Сервер вернул неверный результат очистки облака.', []],
    [
      '405 deletes one by one',
      [
        { status: 200, body: { removed: 1, remaining: 5 } },
        { status: 405 },
        {
          status: 200,
          body: [
            { id: 'x', file_name: 'x' },
            { id: 'y', file_name: 'y' },
          ],
        },
        { status: 200 },
      ],
      3,
      ['1/5'],
    ],
  ])('clearing: %s', async (_, script, outcome, reports) => {
    const service = scriptedService(script);
    const seen: string[] = [];
    const result = await clientFor(service, { store: signedInStore() })
      .clearAudio((removed, remaining) => seen.push(`${removed}/${remaining}`))
      .catch((e: Error) => e.message);
    expect(result).toEqual(outcome);
    expect(seen).toEqual(reports);
  });

  test('clearing against a service without batches lists and removes entry by entry', async () => {
    const service = scriptedService([{ status: 405 }, { status: 200, body: [{ id: 'x', file_name: 'x' }] }, { status: 200 }]);
    expect(await clientFor(service, { store: signedInStore() }).clearAudio()).toBe(1);
    expect(service.requests.map((r) => `${r.method} ${r.url}`)).toEqual([
      `DELETE ${BASE}/audio?batch_size=1`,
      `GET ${BASE}/audio`,
      `DELETE ${BASE}/audio/x`,
    ]);
  });
});

test.each([
  ['https://host/x', 'https://host/x'],
  ['HTTPS://bucket/key', 'HTTPS://bucket/key'],
  ['s3://bucket/key', `${BASE}s3://bucket/key`],
  ['/up/1', `${BASE}/up/1`],
  ['relative', `${BASE}relative`],
])('resolveStorageUrl(%s)', (address, expected) => {
  expect(resolveStorageUrl(BASE, address)).toBe(expected);
});

test.each<[unknown, string]>([
  [new Error('  сбой сети.. \n'), 'сбой сети'],
  ['текст.', 'текст'],
  [42, 'неизвестная ошибка'],
])('errorReason(%s)', (error, reason) => {
  expect(errorReason(error)).toBe(reason);
});

test('trailing slashes leave the base address when an instance is built', () => {
  expect(new CloudClient(`${BASE}//`, { fetch, store: memoryStore(), vault: null }).baseUrl).toBe(BASE);
});
