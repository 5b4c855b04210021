import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NativeLiveSocket } from './liveSocket';
import type { GroupAction, GroupQueuePlan, TransportObject } from './queue';
import { RoomCommandGate, ServerGroupChannel, randomMasterToken, roomErrorText, roomSocketUrl } from './room';
import { FakeCore, settle } from './testCore';
import { FakeSocket, reply } from './testRoom';

const queue: GroupQueuePlan = {
  id: 'q',
  version: 1,
  entries: ['a', 'b'].map((trackId, i) => ({
    entryId: `q:${i}`,
    trackId,
    durationSeconds: 10,
    startSeconds: 0,
    rate: 1,
    breakAfterSec: 0,
  })),
};
const act = (entryIndex: number, playing: boolean, executeAt = 5000): TransportObject => ({
  type: 'transport',
  trackId: queue.entries[entryIndex].trackId,
  position: 0,
  playing,
  rate: 1,
  executeAt,
  queue,
  entryIndex,
});

/** A channel on a page clock the test moves; the server clock runs 1000 ms ahead. */
function rig() {
  let now = 0;
  const sockets: FakeSocket[] = [];
  const received: [GroupAction, string][] = [];
  const fetch = vi.fn(async (_url: unknown, _init?: RequestInit) =>
    reply(201, JSON.stringify({ code: '123456', master_token: 'b'.repeat(48) })),
  );
  const channel = new ServerGroupChannel(
    {
      base: 'https://svc.example/api/',
      openSocket: (url) => {
        const s = new FakeSocket(url);
        sockets.push(s);
        return s;
      },
      fetch: fetch as unknown as typeof globalThis.fetch,
      now: () => now,
    },
    (a, id) => received.push([a, id]),
  );
  const socket = () => sockets[sockets.length - 1];
  const welcome = (extra: Record<string, unknown> = {}) => {
    socket().emit('open');
    socket().emit('message', {
      type: 'welcome',
      participant_id: 'me',
      code: '123456',
      master: false,
      coordinated_start: true,
      ...extra,
    });
  };
  /** Answers the first pending probe after `rtt` ms. */
  const answer = (rtt = 20, participant = 'me') => {
    const probe = socket().sentOf('clock').at(-1)!.sent_at as number;
    now = probe + rtt;
    socket().emit('message', { type: 'clock', participant_id: participant, sent_at: probe, server_ms: probe + rtt / 2 + 1000 });
  };
  const command = (action: GroupAction, id: string, extra: Record<string, unknown> = {}) =>
    socket().emit('message', { type: 'command', action, command_id: id, ...extra });
  return { channel, sockets, socket, received, welcome, answer, command, fetch, setNow: (t: number) => (now = t) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('room helpers', () => {
  it.each<[string, string | null, string]>([
    ['https://svc.example/api//', null, 'wss://svc.example/api/live-sessions/ws?code=123456&name=Bass+%26+Co&start_protocol=2'],
    [
      'http://127.0.0.1:8080/api',
      'ab12',
      'ws://127.0.0.1:8080/api/live-sessions/ws?code=123456&name=Bass+%26+Co&start_protocol=2&master_token=ab12',
    ],
    ['/api', null, 'ws://localhost:3000/api/live-sessions/ws?code=123456&name=Bass+%26+Co&start_protocol=2'],
  ])('the socket address of %s', (base, token, expected) => {
    expect(roomSocketUrl(base, '123456', 'Bass & Co', token, 'http://localhost:3000/app/')).toBe(expected);
  });

  it.each<[string, unknown, string]>([
    ['blocked', Object.assign(new Error('x'), { name: 'SecurityError' }), 'заблокировано приложением'],
    ['aborted', new DOMException('t', 'AbortError'), 'Сервер групп не ответил.'],
    ['network', new TypeError('Failed to fetch'), 'Не удалось связаться с сервером. Проверьте интернет'],
    ['a message', new Error('Комната занята'), 'Комната занята'],
    ['blank', new Error('  '), 'Не удалось связаться с сервером групп. Повторите попытку.'],
  ])('the error text when %s', (_, error, expected) => {
    expect(roomErrorText(error)).toContain(expected);
  });

  it('draws the master token from the cryptographic source', () => {
    const spy = vi.spyOn(crypto, 'getRandomValues');
    const token = randomMasterToken();
    expect(token).toMatch(/^[0-9a-f]{48}$/);
    expect(spy).toHaveBeenCalled();
    expect(randomMasterToken()).not.toBe(token);
  });
});

describe('RoomCommandGate', () => {
  it.each<[string, boolean, [string, GroupAction, boolean, boolean][]]>([
    [
      'a live gate takes commands in order once',
      false,
      [
        ['x:1', 'play', false, true],
        ['x:1', 'play', false, false],
        ['x:0', 'stop', false, false],
      ],
    ],
    [
      'a waiting gate refuses plays and snapshots until a live stop',
      true,
      [
        ['x:1', act(0, true), false, false],
        ['x:2', act(0, false), true, false],
        ['x:3', act(0, false), false, true],
        ['x:4', act(0, true), false, true],
      ],
    ],
    [
      'a refused command stays refused',
      true,
      [
        ['x:5', 'play', false, false],
        ['x:6', 'stop', false, true],
        ['x:5', 'play', false, false],
      ],
    ],
  ])('%s', (_, waiting, rows) => {
    const gate = new RoomCommandGate();
    if (waiting) gate.disconnect();
    rows.forEach(([id, action, snapshot, ok]) => expect([id, gate.accept(id, action, snapshot)]).toEqual([id, ok]));
  });

  it('retires a run so that it never starts later', () => {
    const gate = new RoomCommandGate();
    gate.retire('r:1');
    expect(gate.accept('r:1', act(0, true), false)).toBe(false);
    expect(gate.accept('r:2', act(0, true), false)).toBe(true);
  });
});

describe('ServerGroupChannel', () => {
  it('holds a command received before the first clock answer and applies it with the offset subtracted', async () => {
    const r = rig();
    const joined = r.channel.join('123 456', 'Keys');
    r.welcome();
    expect(await joined).toBe(true);
    expect(r.socket().url).toContain('code=123456');
    r.command(act(0, false, 9000), 'm:1', { native_applied: 3 });
    expect(r.received).toEqual([]);
    r.answer(20);
    expect(r.received).toEqual([[{ ...act(0, false, 8000), nativeApplied: 3 }, 'm:1']]);
    r.command(act(0, false, 9000), 'm:1');
    r.command('stop', 'm:2');
    expect(r.received.map(([, id]) => id)).toEqual(['m:1', 'm:2']);
  });

  it('keeps the newest eight commands held while the clock is unknown', async () => {
    const r = rig();
    const joined = r.channel.join('123456', 'Keys');
    r.welcome();
    await joined;
    for (let i = 1; i <= 9; i++) r.command(act(0, i % 2 === 0, 9000 + i), `m:${i}`);
    r.answer(0);
    expect(r.received.map(([, id]) => id)).toEqual(['m:2', 'm:3', 'm:4', 'm:5', 'm:6', 'm:7', 'm:8', 'm:9']);
  });

  it('uses clock answers only for its own pending probes and round trips up to ten seconds', async () => {
    const r = rig();
    const joined = r.channel.join('123456', 'Keys');
    r.welcome();
    await joined;
    r.command(act(0, false, 9000), 'm:1');
    r.answer(20, 'someone-else');
    r.socket().emit('message', { type: 'clock', participant_id: 'me', sent_at: 12345, server_ms: 0 });
    expect(r.received).toEqual([]);
    r.answer(10001);
    expect(r.received).toEqual([]);
    vi.advanceTimersByTime(100);
    r.answer(10000);
    expect(r.received).toEqual([[act(0, false, 8000), 'm:1']]);
  });

  it('as master with an unknown clock holds a pause and its play, and a play for another entry replaces them', async () => {
    const r = rig();
    const made = r.channel.create('Bass');
    await settle();
    r.welcome({ master: true });
    expect(await made).toEqual({ code: '123456' });
    expect(r.channel.send(act(0, false, 100), 'c:1')).toBe(true);
    expect(r.channel.send(act(0, true, 200), 'c:2')).toBe(true);
    r.answer(0);
    expect(r.socket().sentOf('command')).toEqual([
      { type: 'command', action: act(0, false, 1100), command_id: 'c:1' },
      { type: 'command', action: act(0, true, 1200), command_id: 'c:2' },
    ]);
    const s2 = rig();
    const made2 = s2.channel.create('Bass');
    await settle();
    s2.welcome({ master: true });
    await made2;
    s2.channel.send(act(0, false, 100), 'c:1');
    s2.channel.send(act(0, true, 200), 'c:2');
    s2.channel.send(act(1, true, 300), 'c:3');
    s2.answer(0);
    expect(
      s2
        .socket()
        .sentOf('command')
        .map((m) => m.command_id),
    ).toEqual(['c:3']);
  });

  it('after a reconnect refuses the first play until a live stop arrives', async () => {
    const r = rig();
    const joined = r.channel.join('123456', 'Keys');
    r.welcome();
    await joined;
    r.answer(0);
    r.socket().emit('reconnecting');
    expect(r.channel.snapshot).toMatchObject({
      status: 'connecting',
      problem: 'Связь с группой потеряна. Восстанавливаем подключение…',
    });
    r.welcome({ resumed: true });
    expect(r.socket().sentOf('ready')).toEqual([{ type: 'ready', ready: false }]);
    r.answer(0);
    r.command(act(0, true), 'm:1');
    expect(r.channel.snapshot.problem).toBe('Связь восстановлена. Повторно подготовьте группу перед запуском.');
    r.command(act(0, false), 'm:2');
    expect(r.channel.snapshot.problem).toBeNull();
    r.command(act(0, true), 'm:3');
    expect(r.received.map(([, id]) => id)).toEqual(['m:2', 'm:3']);
  });

  it('shows an aborted queue and never applies that run later', async () => {
    const r = rig();
    const joined = r.channel.join('123456', 'Keys');
    r.welcome();
    await joined;
    r.answer(0);
    r.command(act(0, true), 'run:1', { queue_abort: { runId: 'run:1', message: 'Участник не успел' } });
    expect(r.channel.snapshot).toMatchObject({ problem: 'Участник не успел', ready: false });
    r.command(act(0, true), 'run:1');
    expect(r.received).toEqual([]);
  });

  it.each<[string, string, string | null]>([
    ['a lower-case token is taken', 'a'.repeat(64), 'a'.repeat(64)],
    ['an upper-case token changes nothing', 'A'.repeat(64), null],
  ])('repertoire_shared: %s', async (_, token, expected) => {
    const r = rig();
    const joined = r.channel.join('123456', 'Keys');
    r.welcome();
    await joined;
    r.socket().emit('message', { type: 'repertoire_shared', token });
    expect(r.channel.snapshot.shareToken).toBe(expected);
  });

  it('reuses its master token when creating a room with the same code again', async () => {
    const r = rig();
    const bodies: Record<string, string>[] = [];
    r.fetch.mockImplementation(async (_url: unknown, init?: RequestInit) => {
      bodies.push(JSON.parse(String(init?.body)));
      return reply(201, JSON.stringify({ code: '222333', master_token: bodies.at(-1)!.master_token }));
    });
    for (let i = 0; i < 2; i++) {
      const made = r.channel.create('Bass', '222 333');
      await settle();
      r.welcome({ master: true, code: '222333' });
      await made;
    }
    expect(bodies[0].master_token).toMatch(/^[0-9a-f]{48}$/);
    expect(bodies[1]).toEqual(bodies[0]);
    expect(r.socket().url).toContain(`master_token=${bodies[0].master_token}`);
  });

  it.each<[string, () => Promise<Response>, string]>([
    ['the service text of a refusal', async () => reply(409, '{"error":"Код занят"}'), 'Код занят'],
    ['the fallback for an unreadable refusal', async () => reply(502, '<html>'), 'Сервер групп временно недоступен.'],
    ['an incomplete answer', async () => reply(201, '{"code":"123456"}'), 'Сервер групп вернул неполный ответ.'],
    [
      'no answer on both attempts',
      async () => {
        throw new TypeError('Failed to fetch');
      },
      'Не удалось связаться с сервером.',
    ],
  ])('a failed creation shows %s', async (_, answer, problem) => {
    const r = rig();
    r.fetch.mockImplementation(answer);
    expect(await r.channel.create('Bass')).toBeNull();
    expect(r.channel.snapshot).toMatchObject({ status: 'disconnected' });
    expect(r.channel.snapshot.problem).toContain(problem);
    expect(r.fetch).toHaveBeenCalledTimes(problem.startsWith('Не удалось') ? 2 : 1);
  });

  it.each<[string, (r: ReturnType<typeof rig>) => void, string]>([
    ['a room that never welcomed', (r) => r.socket().close(), 'Комната не найдена. Проверьте шестизначный код.'],
    [
      'a welcomed room',
      (r) => (r.welcome(), r.socket().close()),
      'Подключение к группе потеряно. Войдите снова по коду комнаты.',
    ],
    ['a socket error', (r) => r.socket().emit('error'), 'Не удалось подключиться через интернет.'],
    ['a refusal of the room', (r) => r.socket().emit('message', { type: 'error', message: 'Комната полна' }), 'Комната полна'],
    ['no welcome in ten seconds', () => vi.advanceTimersByTime(10000), 'Сервер не подтвердил подключение.'],
  ])('the end of %s', async (_, end, problem) => {
    const r = rig();
    const joined = r.channel.join('123456', 'Keys');
    end(r);
    await joined;
    expect(r.channel.snapshot.status).toBe('disconnected');
    expect(r.channel.snapshot.problem).toContain(problem);
  });

  it('leaving shows no problem and negotiates nothing more', async () => {
    const r = rig();
    const made = r.channel.create('Bass');
    await settle();
    r.welcome({ master: true, native_start_protocol: 4 });
    await made;
    r.answer(0);
    const start = r.channel.startChannel()!;
    expect(start.native).toEqual({ socketId: 'native-1' });
    const prepared = start.prepare(act(0, true, 100), 'c:1');
    expect(r.socket().sentOf('prepare_start')).toEqual([
      { type: 'prepare_start', action: act(0, true, 1100), command_id: 'c:1' },
    ]);
    r.channel.leave();
    await expect(prepared).rejects.toThrow('Подключение группы изменилось.');
    expect(r.channel.snapshot).toMatchObject({ status: 'disconnected', problem: null });
    expect(r.channel.startChannel()).toBeNull();
  });
});

describe('NativeLiveSocket', () => {
  it('opens through the core, passes its own events on, and closes once', async () => {
    const core = new FakeCore();
    const socket = new NativeLiveSocket(core, 'wss://svc/live-sessions/ws?code=1');
    const events: string[] = [];
    socket.on((event, data) => events.push(data === undefined ? event : `${event} ${data}`));
    await settle();
    expect(core.named('native_live_socket_open')).toEqual([{ id: socket.id, url: 'wss://svc/live-sessions/ws?code=1' }]);
    expect(() => socket.send('{}')).toThrow('Подключение группы закрыто.');
    core.emit('native-live-socket', { id: 'other', event: 'open' });
    core.emit('native-live-socket', { id: socket.id, event: 'open' });
    core.emit('native-live-socket', { id: socket.id, event: 'message', data: { type: 'welcome' } });
    core.answers.native_live_socket_send = () => Promise.reject(new Error('full'));
    socket.send('{"type":"ready"}');
    await settle();
    socket.close();
    socket.close();
    core.emit('native-live-socket', { id: socket.id, event: 'message', data: {} });
    expect(events).toEqual([
      'open',
      'message {"type":"welcome"}',
      'message {"type":"operation_error","message":"Команда группы не отправлена. Проверьте связь и повторите действие."}',
      'close',
    ]);
    expect(core.named('native_live_socket_close')).toEqual([{ id: socket.id }]);
  });

  it('reports an error and closes when the core refuses the address', async () => {
    const core = new FakeCore();
    core.answers.native_live_socket_open = () => Promise.reject(new Error('invalid room code'));
    const socket = new NativeLiveSocket(core, 'wss://x');
    const events: string[] = [];
    socket.on((event) => events.push(event));
    await settle();
    expect(events).toEqual(['error', 'close']);
    expect(socket.readyState).toBe(3);
  });
});
