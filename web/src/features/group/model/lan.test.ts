import { describe, expect, it } from 'vitest';
import type { LocalSessionStatus } from '../../../lib/core';
import { LanClockMapper, LocalSessionChannel, lanErrorText } from './lan';
import type { GroupAction, GroupQueuePlan, TransportObject } from './queue';
import { FakeCore, lanStatus, settle } from './testCore';

const queue: GroupQueuePlan = {
  id: 'q',
  version: 1,
  autoAdvance: false,
  entries: ['a', 'b'].map((trackId, i) => ({
    entryId: `q:${i}`,
    trackId,
    durationSeconds: 10,
    startSeconds: 0,
    rate: 1,
    breakAfterSec: 0,
  })),
};
const act = (entryIndex: number, extra: Partial<TransportObject> = {}): TransportObject => ({
  type: 'transport',
  trackId: queue.entries[entryIndex].trackId,
  position: 0,
  playing: false,
  rate: 1,
  executeAt: 5000,
  queue,
  entryIndex,
  ...extra,
});

/** A channel whose page clock reads 1000 and whose core's native clock is 400 ahead. */
function rig(status: Partial<LocalSessionStatus> = {}) {
  const core = new FakeCore();
  const received: [GroupAction, string][] = [];
  core.answers.local_session_clock = () => ({ nowMs: 1400 });
  const reply = lanStatus({ operation: 3, connected: true, code: '123456', addresses: ['10.0.0.1:9'], ...status });
  core.answers.local_session_host = () => ({ ...reply, master: true });
  core.answers.local_session_join = () => reply;
  const channel = new LocalSessionChannel({ core, now: () => 1000, wallNow: () => 100_000 }, (a, id) => received.push([a, id]));
  const event = (type: string, extra: Record<string, unknown> = {}) =>
    core.emit('local-session-event', { type, operation: 3, ...extra });
  return { core, channel, received, event };
}

describe('LanClockMapper', () => {
  it('moves instants by the best offset and fails calibration on a bad reply', async () => {
    const mapper = new LanClockMapper();
    expect(mapper.sample(0, 20, 1010)).toBe(true);
    expect(mapper.sample(0, 20_000, 0)).toBe(false);
    expect(mapper.offset).toBe(1000);
    expect(mapper.incoming(act(0))).toMatchObject({ executeAt: 4000 });
    expect(mapper.outgoing(act(0))).toMatchObject({ executeAt: 6000 });
    expect(mapper.incoming('play')).toBe('play');
    expect(mapper.nativeDeadline(5)).toBe(1005);
    await expect(mapper.calibrate(async () => ({ nowMs: 'x' }))).rejects.toThrow('Не удалось сверить часы локальной группы.');
  });
});

describe('lanErrorText', () => {
  it.each<[string, 'host' | 'join', string]>([
    ['Address already in use', 'host', 'Закройте другую копию Gigwarden'],
    ['локальное подключение уже использует другая копия Gigwarden', 'join', 'Закройте другую копию Gigwarden'],
    ['Введите адрес в формате 192.168.1.10:12345', 'join', 'Введите адрес в формате 192.168.1.10:12345'],
    ['Согласуется запуск группы. Повторите вход через несколько секунд.', 'join', 'Согласуется запуск группы. Повторите вход'],
    ['boom', 'host', 'Проверьте разрешение Gigwarden на доступ к локальной сети.'],
    ['boom', 'join', 'Убедитесь, что оба устройства находятся в одной сети.'],
  ])('%s (%s)', (message, kind, expected) => {
    expect(lanErrorText(new Error(message), kind)).toContain(expected);
  });
});

describe('LocalSessionChannel', () => {
  it('hosts after calibrating, lists the master alone, and replays early events of its operation', async () => {
    const { core, channel, event, received } = rig();
    let release!: () => void;
    core.answers.local_session_host = () =>
      new Promise(
        (resolve) =>
          (release = () =>
            resolve(lanStatus({ operation: 3, connected: true, code: '123456', master: true, addresses: ['10.0.0.1:9'] }))),
      );
    const hosting = channel.host('123456', 'Bass');
    await settle();
    event('participants', { participants: [{ id: 'lan-1', name: 'Keys', master: false }] });
    for (let i = 0; i < 64; i++) event('command', { action: 'stop', command_id: `m:${i}` });
    expect(channel.snapshot.status).toBe('connecting');
    release();
    expect(await hosting).toBe(true);
    expect(core.calls.map(([n]) => n)).toEqual(['local_session_clock', 'local_session_host']);
    expect(channel.snapshot).toMatchObject({
      status: 'connected',
      code: '123456',
      master: true,
      ready: true,
      addresses: ['10.0.0.1:9'],
    });
    core.emit('local-session-event', { type: 'command', operation: 9, action: 'play', command_id: 'other:1' });
    // The 65th held event pushed out the first (the participants); another operation's is dropped.
    expect(received.map(([, id]) => id)).toEqual(Array.from({ length: 64 }, (_, i) => `m:${i}`));
    expect(channel.snapshot.participants.map((p) => p.id)).toEqual(['lan-master']);
    expect(channel.startChannel()?.native).toEqual({ operation: 3 });
  });

  it('shows the master alone until the core reports participants', async () => {
    const { channel } = rig();
    await channel.host('123456', 'Bass');
    expect(channel.snapshot.participants).toEqual([
      { id: 'lan-master', name: 'Bass', master: true, ready: true, readyFor: null, connection: 'local' },
    ]);
  });

  it.each<[string, LocalSessionStatus | Error, string]>([
    [
      'a refusal of the core',
      new Error('Введите адрес в формате 192.168.1.10:12345'),
      'Введите адрес в формате 192.168.1.10:12345',
    ],
    ['a failure', new Error('timeout'), 'Не удалось подключиться по локальной сети.'],
    ['no group', lanStatus(), 'Группа в локальной сети не найдена.'],
    ['the core problem', lanStatus({ problem: 'занято' }), 'занято'],
  ])('a join ends disconnected with %s', async (_, answer, problem) => {
    const { core, channel } = rig();
    core.answers.local_session_join = () => {
      if (answer instanceof Error) throw answer;
      return answer;
    };
    expect(await channel.join('123456', 'Keys', ' 10.0.0.1:1 ')).toBe(false);
    expect(core.named('local_session_join')[0]).toEqual({ code: '123456', name: 'Keys', address: '10.0.0.1:1' });
    expect(channel.snapshot.status).toBe('disconnected');
    expect(channel.snapshot.problem).toContain(problem);
  });

  it('converts received instants from native or wall time and carries the applied generation', async () => {
    const { channel, received, event } = rig({ clockOffset: 250 });
    await channel.join('123456', 'Keys');
    event('command', { action: act(0), command_id: 'm:1', native_clock: true, native_applied: 4 });
    event('command', { action: act(1), command_id: 'm:2' });
    event('command', { action: { ...act(1), nativeApplied: 9 }, command_id: 'm:3', native_applied: 1.5 });
    event('command', { action: { type: 'transport' }, command_id: 'm:4' });
    event('command', { action: 'stop', command_id: 'm:5' });
    expect(received).toEqual([
      [{ ...act(0), executeAt: 4600, nativeApplied: 4 }, 'm:1'],
      // 5000 - 250 + 1000 - 100000
      [{ ...act(1), executeAt: -94250 }, 'm:2'],
      [{ ...act(1), executeAt: -94250 }, 'm:3'],
      ['stop', 'm:5'],
    ]);
  });

  it('takes the last command of the status reply and a queue abort there', async () => {
    const a = rig({ nativeTime: true, transport: { action: act(1), command_id: 'm:7' } });
    await a.channel.join('123456', 'Keys');
    expect(a.received).toEqual([[{ ...act(1), executeAt: 4600 }, 'm:7']]);
    const b = rig({ transport: { queue_abort: { message: 'Очередь отменена' } } });
    await b.channel.join('123456', 'Keys');
    expect(b.channel.snapshot).toMatchObject({ ready: false, problem: 'Очередь отменена' });
  });

  it('reports readiness only for the entry of the last command, and a new entry resets it', async () => {
    const { core, channel, event } = rig();
    await channel.join('123456', 'Keys');
    event('command', { action: act(0), command_id: 'm:1', native_clock: true });
    channel.setReady(true, { planId: 'q', entryId: 'q:0' });
    expect(channel.snapshot.ready).toBe(true);
    event('command', { action: act(1), command_id: 'm:2', native_clock: true });
    expect(channel.snapshot.ready).toBe(false);
    channel.setReady(true, { planId: 'q', entryId: 'q:0' });
    channel.setReady(true);
    expect(core.named('local_session_ready')).toEqual([{ ready: true, readyFor: { planId: 'q', entryId: 'q:0' } }]);
    channel.setReady(false);
    expect(core.named('local_session_ready')).toHaveLength(2);
    core.answers.local_session_ready = () => Promise.reject(new Error('LAN переподключается'));
    channel.setReady(true, { planId: 'q', entryId: 'q:1' });
    await settle();
    expect(channel.snapshot.problem).toBe('LAN переподключается');
  });

  it('follows reconnects, recovery and aborts, and after leaving shows no problem', async () => {
    const { channel, event } = rig();
    await channel.join('123456', 'Keys');
    const steps: [string, Record<string, unknown>, object][] = [
      [
        'reconnecting',
        {},
        { status: 'connecting', ready: false, problem: 'Локальная связь потеряна. Восстанавливаем подключение…' },
      ],
      [
        'reconnected',
        { code: '654321' },
        { status: 'connected', code: '654321', problem: 'Связь восстановлена. Повторно подготовьте группу перед запуском.' },
      ],
      ['command', { action: 'stop', command_id: 'm:1' }, { problem: null }],
      ['recovery_snapshot', { message: 'Снимок' }, { problem: 'Снимок' }],
      ['queue_aborted', {}, { problem: 'Автоматические переходы группы отменены.' }],
      ['participants', { queue_abort: { message: 'Отказ' } }, { problem: 'Отказ' }],
      ['disconnected', {}, { status: 'disconnected', code: null, problem: 'Локальная связь с мастером прервана.' }],
    ];
    for (const [type, extra, expected] of steps) {
      event(type, extra);
      expect([type, channel.snapshot]).toEqual([type, expect.objectContaining(expected)]);
    }
    await channel.join('123456', 'Keys');
    channel.leave();
    event('disconnected', { message: 'x' });
    expect(channel.snapshot).toMatchObject({ status: 'disconnected', problem: null });
  });

  it('sends and negotiates as master in native time', async () => {
    const { core, channel } = rig();
    expect(channel.send('play', 'c:1')).toBe(false);
    await channel.host('123456', 'Bass');
    expect(channel.send(act(0), 'c:1')).toBe(true);
    const start = channel.startChannel()!;
    await start.prepare(act(0, { playing: true }), 'c:2');
    await start.commit('c:2', 2000);
    start.cancel('c:2');
    expect(core.calls.slice(2)).toEqual([
      ['local_session_send', { action: { ...act(0), executeAt: 5400 }, commandId: 'c:1' }],
      [
        'local_session_prepare_start',
        { action: { ...act(0, { playing: true }), executeAt: 5400 }, commandId: 'c:2', operation: 3 },
      ],
      ['local_session_commit_start', { commandId: 'c:2', executeAt: 2400, operation: 3 }],
      ['local_session_cancel_start', { commandId: 'c:2', operation: 3 }],
    ]);
  });
});
