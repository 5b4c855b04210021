import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TransportObject } from './queue';
import {
  CommandFence,
  GROUP_LATENCY_KEY,
  StartRequestRegistry,
  TransportScheduler,
  nativeQueueClock,
  negotiateTwoChannelStart,
  parseCommandId,
  readGroupOutputLatency,
  saveGroupOutputLatency,
  scheduleNativeStart,
  type StartChannel,
} from './start';

const action = (extra: Partial<TransportObject> = {}): TransportObject => ({
  type: 'transport',
  trackId: 't',
  position: 0,
  playing: true,
  rate: 1,
  executeAt: 1000,
  ...extra,
});
const stop = (cancelledStart?: string) => action({ playing: false, cancelledStart });

describe('command ids', () => {
  it.each<[string, string | null]>([
    ['dev:12', '12'],
    ['a:b:3', '3'],
    [`x:${'1'.repeat(64)}`, null], // 64 digits exceed 2^64 - 1
    [`x:${'0'.repeat(63)}7`, '7'],
    [`x:${'0'.repeat(65)}`, null],
    ['x:18446744073709551615', '18446744073709551615'],
    ['x:18446744073709551616', null],
    [`${'p'.repeat(65)}:1`, null],
    [':1', null],
    ['nocolon', null],
    ['x:', null],
    ['x:1a', null],
    ['x:-1', null],
  ])('%s parses to %s', (id, number) => {
    expect(parseCommandId(id)?.number.toString() ?? null).toBe(number);
  });
});

describe('CommandFence', () => {
  // Each row: [id, action, admitted]; the fence is shared along a row list.
  it.each<[string, [string, TransportObject | 'play' | 'stop', boolean][]]>([
    [
      'an older command of a sender is refused, the current one may repeat',
      [
        ['x:5', action(), true],
        ['x:4', action(), false],
        ['x:5', action(), true],
        ['y:1', action(), true],
        ['x:5', action(), false],
      ],
    ],
    [
      'a cancelled start never comes in, even after its stop',
      [
        ['x:8', stop('x:7'), true],
        ['x:7', action(), false],
        ['x:9', action(), true],
      ],
    ],
    [
      'a stop for an old start does not displace a newer current command',
      [
        ['x:5', action(), true],
        ['y:1', stop('x:3'), false],
        ['x:3', action(), false],
      ],
    ],
    [
      'a stop for a newer start of the same sender passes the current one',
      [
        ['x:5', action(), true],
        ['x:7', stop('x:6'), true],
        ['x:6', action(), false],
      ],
    ],
    [
      'ids that do not parse skip the order check',
      [
        [`x:${'9'.repeat(65)}`, action(), true],
        [`x:${'9'.repeat(65)}`, 'play', true],
        ['x:18446744073709551616', 'stop', true],
      ],
    ],
  ])('%s', (_, rows) => {
    const fence = new CommandFence();
    rows.forEach(([id, a, admitted]) => expect([id, fence.admit(id, a)]).toEqual([id, admitted]));
  });

  it('remembers 32 senders and 128 cancelled starts, dropping the oldest', () => {
    const fence = new CommandFence();
    fence.admit('s0:5', action());
    for (let i = 1; i <= 32; i++) fence.observe(`s${i}:1`);
    expect(fence.admit('s0:1', action())).toBe(true); // s0 was forgotten
    for (let i = 0; i <= 128; i++) fence.admit(`z${i}:1`, stop(`c${i}:1`));
    expect(fence.admit('c0:1', action())).toBe(true);
    expect(fence.admit('c128:1', action())).toBe(false);
  });
});

describe('TransportScheduler', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  let now = 0;
  const clock = () => now;

  it('fires at the instant, at once when it passed, and not after a newer schedule or a cancel', async () => {
    now = 0;
    const scheduler = new TransportScheduler(clock);
    const fired: number[] = [];
    const fire = (a: TransportObject) => void fired.push(a.executeAt);
    await scheduler.schedule(action({ executeAt: 500 }), fire);
    vi.advanceTimersByTime(499);
    expect(fired).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(fired).toEqual([500]);
    await scheduler.schedule(action({ executeAt: -10 }), fire, async () => true);
    vi.advanceTimersByTime(0);
    expect(fired).toEqual([500, -10]);
    await scheduler.schedule(action({ executeAt: 100 }), fire);
    await scheduler.schedule(action({ executeAt: 200 }), fire);
    scheduler.cancel();
    vi.advanceTimersByTime(1000);
    expect(fired).toEqual([500, -10]);
  });

  it('arms only when the preparation does not refuse and is still current', async () => {
    now = 0;
    const scheduler = new TransportScheduler(clock);
    const fired: string[] = [];
    await scheduler.schedule(
      action({ trackId: 'refused' }),
      (a) => fired.push(a.trackId),
      async () => false,
    );
    let release!: (ok: boolean) => void;
    const slow = scheduler.schedule(
      action({ trackId: 'overtaken' }),
      (a) => fired.push(a.trackId),
      () => new Promise<boolean>((r) => (release = r)),
    );
    await scheduler.schedule(action({ trackId: 'newer' }), (a) => fired.push(a.trackId));
    release(true);
    await slow;
    vi.advanceTimersByTime(2000);
    expect(fired).toEqual(['newer']);
  });

  it('undoes a native start once on cancel or a newer schedule, never after adopting it', async () => {
    const scheduler = new TransportScheduler(clock);
    const undone: string[] = [];
    await scheduler.schedule(
      action(),
      () => {},
      undefined,
      () => undone.push('a'),
    );
    await scheduler.schedule(
      action(),
      () => {},
      undefined,
      () => undone.push('b'),
    );
    scheduler.cancel();
    scheduler.cancel();
    await scheduler.schedule(
      action(),
      () => {},
      undefined,
      () => undone.push('c'),
    );
    scheduler.adoptNative();
    scheduler.cancel();
    expect(undone).toEqual(['a', 'b']);
  });
});

describe('StartRequestRegistry', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('completes on an accepted reply and fails on a refusal with the message or the default', async () => {
    const registry = new StartRequestRegistry();
    const ok = registry.request('start_prepared', 'x:1', () => {});
    const refused = registry.request('start_committed', 'x:1', () => {});
    const silent = registry.request('start_prepared', 'x:2', () => {});
    registry.accept('start_prepared', 'x:1', true);
    registry.accept('start_committed', 'x:1', false, 'Занято');
    registry.accept('start_prepared', 'x:2', false, '');
    await expect(ok).resolves.toBeUndefined();
    await expect(refused).rejects.toThrow('Занято');
    await expect(silent).rejects.toThrow('Канал группы отклонил запуск.');
  });

  it.each<['start_prepared' | 'start_committed', number]>([
    ['start_prepared', 1000],
    ['start_committed', 250],
  ])('%s times out after %i ms and a late reply is ignored', async (type, limit) => {
    const registry = new StartRequestRegistry();
    const pending = registry.request(type, 'x:1', () => {});
    const outcome = pending.then(
      () => 'done',
      (e: Error) => e.message,
    );
    vi.advanceTimersByTime(limit - 1);
    registry.accept('other', 'x:1', true);
    vi.advanceTimersByTime(1);
    expect(await outcome).toBe('Канал группы не подтвердил запуск вовремя. Повторите запуск.');
  });

  it('refuses a fifth request and a second for the same key; a throwing send and close fail', async () => {
    const registry = new StartRequestRegistry();
    const held = [1, 2, 3, 4].map((i) => registry.request('start_prepared', `x:${i}`, () => {}).catch((e: Error) => e.message));
    await expect(registry.request('start_prepared', 'x:5', () => {})).rejects.toThrow('Запуск группы уже согласуется.');
    await expect(registry.request('start_prepared', 'x:1', () => {})).rejects.toThrow('Запуск группы уже согласуется.');
    registry.close();
    expect(await Promise.all(held)).toEqual(Array(4).fill('Подключение группы изменилось.'));
    await expect(
      registry.request('start_prepared', 'x:9', () => {
        throw new Error('closed');
      }),
    ).rejects.toThrow('closed');
    // the failed send left no pending entry behind
    const again = registry.request('start_prepared', 'x:9', () => {});
    registry.accept('start_prepared', 'x:9', true);
    await expect(again).resolves.toBeUndefined();
  });
});

describe('negotiateTwoChannelStart', () => {
  const channel = (log: string[], name: string, fail?: 'prepare' | 'commit'): StartChannel => ({
    async prepare(_a, id) {
      log.push(`${name} prepare ${id}`);
      if (fail === 'prepare') throw new Error(`${name} refused`);
    },
    async commit(id, instant) {
      log.push(`${name} commit ${id} @${instant}`);
      if (fail === 'commit') throw new Error(`${name} late`);
    },
    cancel(id) {
      log.push(`${name} cancel ${id}`);
    },
  });

  it.each<[string, (log: string[]) => StartChannel[], string | null, string[]]>([
    [
      'both commit at clock + 650',
      (l) => [channel(l, 'lan'), channel(l, 'ws')],
      null,
      ['lan prepare c', 'ws prepare c', 'lan commit c @1650', 'ws commit c @1650'],
    ],
    [
      'the first failure in channel order wins and everything is cancelled',
      (l) => [channel(l, 'lan', 'prepare'), channel(l, 'ws', 'prepare')],
      'lan refused',
      ['lan prepare c', 'ws prepare c', 'lan cancel c', 'ws cancel c'],
    ],
    [
      'a failed commit cancels too',
      (l) => [channel(l, 'lan'), channel(l, 'ws', 'commit')],
      'ws late',
      ['lan prepare c', 'ws prepare c', 'lan commit c @1650', 'ws commit c @1650', 'lan cancel c', 'ws cancel c'],
    ],
  ])('%s', async (_, make, failure, expected) => {
    const log: string[] = [];
    const run = negotiateTwoChannelStart(
      make(log),
      action(),
      'c',
      () => true,
      () => 1000,
    );
    if (failure) await expect(run).rejects.toThrow(failure);
    else await run;
    expect(log).toEqual(expected);
  });

  it('stops with the cancelled text once it is no longer current', async () => {
    const log: string[] = [];
    let current = true;
    const lan: StartChannel = { ...channel(log, 'lan'), prepare: async () => void (current = false) };
    await expect(
      negotiateTwoChannelStart(
        [lan],
        action(),
        'c',
        () => current,
        () => 0,
      ),
    ).rejects.toThrow('Запуск группы отменён.');
    expect(log).toEqual(['lan cancel c']);
  });
});

describe('the engine clock', () => {
  beforeEach(() => localStorage.clear());

  it.each<[string, string | null, number]>([
    ['absent', null, 0],
    ['text', 'abc', 0],
    ['below', '-900', -500],
    ['above', '2500', 2000],
    ['fraction', '12.6', 13],
  ])('the stored latency %s reads %i', (_, raw, value) => {
    if (raw !== null) localStorage.setItem(GROUP_LATENCY_KEY, raw);
    expect(readGroupOutputLatency()).toBe(value);
  });

  it('saves the clamped whole number', () => {
    expect(saveGroupOutputLatency(2500)).toBe(2000);
    expect(localStorage.getItem(GROUP_LATENCY_KEY)).toBe('2000');
    expect(saveGroupOutputLatency(NaN)).toBe(0);
  });

  it.each<[string, number, number, number]>([
    ['-500 with an engine latency of 100', -500, 100, 0],
    ['1900 with 300', 1900, 300, 2000],
    ['40 with a negative engine latency', 40, -30, 40],
  ])('a total latency of %s is %i', async (_, stored, engine, total) => {
    saveGroupOutputLatency(stored);
    let t = 100;
    const now = () => (t += 10); // t0 = 110, t1 = 120: midpoint 115
    const read = async () => ({ nowMs: 5115, generation: 3, outputLatencyMs: engine });
    expect(await nativeQueueClock(read, () => true, now)).toEqual({ offsetMs: 5000, outputLatencyMs: total });
    t = 100;
    const calls: number[][] = [];
    expect(
      await scheduleNativeStart(
        1000,
        read,
        async (...a) => void calls.push(a),
        () => true,
        undefined,
        now,
      ),
    ).toBe(true);
    expect(calls).toEqual([[6000 - total, 3, total]]);
  });

  // Engine time = local + 5000; each read's request and reply take [to, back, to, back, ...] ms, the engine
  // read between.
  it.each<[string, number[], number, number]>([
    ['one tight read', [1, 1], 1, 5000],
    ['a request held up, then a tight read', [60, 0, 1, 1], 2, 5000],
    ['every read slow: the shortest round trip', [60, 0, 10, 10, 30, 0, 40, 40], 4, 5000],
    ['never tight: no more than four reads', [8, 0, 8, 0, 8, 0, 8, 0, 1, 1], 4, 5004],
  ])('the engine clock from %s', async (_, trips, reads, offsetMs) => {
    saveGroupOutputLatency(0);
    for (const schedule of [false, true]) {
      let t = 100;
      let n = 0;
      const read = async () => {
        t += trips[2 * n];
        const nowMs = t + 5000;
        t += trips[2 * n++ + 1];
        return { nowMs, generation: 3, outputLatencyMs: 0 };
      };
      const calls: number[][] = [];
      const got = schedule
        ? await scheduleNativeStart(
            1000,
            read,
            async (...a) => void calls.push(a),
            () => true,
            undefined,
            () => t,
          )
        : await nativeQueueClock(
            read,
            () => true,
            () => t,
          );
      expect(got).toEqual(schedule ? true : { offsetMs, outputLatencyMs: 0 });
      if (schedule) expect(calls).toEqual([[1000 + offsetMs, 3, 0]]);
      expect(n).toBe(reads);
    }
  });

  it('cancels the generation the start created when it was overtaken, and fails on an unusable clock', async () => {
    let current = true;
    const cancelled: number[] = [];
    const read = async () => ({ nowMs: 0, generation: 7, outputLatencyMs: 0 });
    const playAt = async () => void (current = false);
    expect(
      await scheduleNativeStart(
        10,
        read,
        playAt,
        () => current,
        async (g) => void cancelled.push(g),
      ),
    ).toBe(false);
    expect(cancelled).toEqual([8]);
    await expect(scheduleNativeStart(10, async () => null, playAt)).rejects.toThrow('Native audio clock unavailable');
    await expect(scheduleNativeStart(NaN, read, playAt)).rejects.toThrow('Native audio clock unavailable');
    await expect(
      nativeQueueClock(
        async () => ({ nowMs: NaN, generation: 0, outputLatencyMs: 0 }),
        () => true,
      ),
    ).rejects.toThrow('Native audio clock unavailable');
    expect(await nativeQueueClock(read, () => false)).toBeNull();
  });
});
