import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { GroupAction, GroupQueuePlan, Participant, TransportObject } from './queue';
import { GROUP_CHANGED, GroupSession, HELD_PLAY, mergeParticipants } from './session';
import { FakeCore, lanStatus, settle } from './testCore';
import { FakeSocket, reply } from './testRoom';

const queue = (autoAdvance = false): GroupQueuePlan => ({
  id: 'q',
  version: 1,
  autoAdvance,
  entries: ['a', 'b'].map((trackId, i) => ({
    entryId: `q:${i}`,
    trackId,
    durationSeconds: 10,
    startSeconds: 0,
    rate: 1,
    breakAfterSec: 0,
  })),
});
const act = (entryIndex: number, playing: boolean, q = queue()): TransportObject => ({
  type: 'transport',
  trackId: q.entries[entryIndex].trackId,
  position: 0,
  playing,
  rate: 1,
  executeAt: 100,
  queue: q,
  entryIndex,
});
const entry = (i: number) => ({ planId: 'q', entryId: `q:${i}` });

/** A group whose page clock stands at 1000; the core's native clock and the room's server clock agree with it. */
function rig(options: { roomFails?: boolean } = {}) {
  const core = new FakeCore();
  const sockets: FakeSocket[] = [];
  const applied: GroupAction[] = [];
  core.answers.local_session_clock = () => ({ nowMs: 1000 });
  core.answers.local_session_host = (a) => lanStatus({ connected: true, code: a.code, master: true, addresses: ['10.0.0.1:1'] });
  core.answers.local_session_join = (a) => lanStatus({ connected: true, code: a.code });
  const fetch = vi.fn(async () => {
    if (options.roomFails) throw new TypeError('offline');
    return reply(201, '{"code":"123456","master_token":"abc"}');
  });
  const session = new GroupSession(
    {
      core,
      base: 'https://svc/api',
      openSocket: (url) => {
        const s = new FakeSocket(url);
        sockets.push(s);
        return s;
      },
      fetch: fetch as unknown as typeof globalThis.fetch,
      now: () => 1000,
      wallNow: () => 1000,
    },
    (a) => applied.push(a),
  );
  const lanEvent = (type: string, extra: Record<string, unknown> = {}) =>
    core.emit('local-session-event', { type, operation: 1, ...extra });
  const socket = () => sockets[sockets.length - 1];
  const welcome = (master: boolean) => {
    socket().emit('open');
    socket().emit('message', {
      type: 'welcome',
      participant_id: 'me',
      code: '123456',
      master,
      coordinated_start: true,
      native_start_protocol: 4,
    });
    const probe = socket().sentOf('clock').at(-1)!.sent_at as number;
    socket().emit('message', { type: 'clock', participant_id: 'me', sent_at: probe, server_ms: probe });
  };
  const member = (id: string, ready: boolean, readyFor: object | null = null): Record<string, unknown> => ({
    id,
    name: id,
    master: false,
    ready,
    readyFor,
  });
  return { core, session, applied, lanEvent, socket, welcome, member, fetch };
}

/** A LAN master with one member. */
async function lanMaster() {
  const r = rig();
  await r.session.create('Bass', 'wifi');
  r.lanEvent('participants', {
    participants: [{ id: 'lan-master', name: 'Bass', master: true, ready: true }, r.member('lan-1', false)],
  });
  return r;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('mergeParticipants', () => {
  const p = (id: string, name: string, master = false, ready = false): Participant => ({
    id,
    name,
    master,
    ready,
    readyFor: null,
  });
  it('lists a master of both channels once, marked both, and sorts the master first then by name', () => {
    expect(
      mergeParticipants([p('1', 'Ян', true), p('2', 'бас')], [p('lan-master', 'Ян', true, true), p('lan-3', 'Альт')]).map((x) => [
        x.id,
        x.connection,
        x.ready,
      ]),
    ).toEqual([
      ['server:1', 'both', true],
      ['local:lan-3', 'local', false],
      ['server:2', 'server', false],
    ]);
    expect(mergeParticipants([], [p('lan-master', 'M', true)])).toMatchObject([{ id: 'local:lan-master', connection: 'local' }]);
  });
});

describe('GroupSession', () => {
  it('opens the room first and then the LAN session under its code, and keeps a LAN group when the room fails', async () => {
    const ok = rig();
    const made = ok.session.create('Bass');
    await settle();
    ok.welcome(true);
    await made;
    expect(ok.core.named('local_session_host')).toEqual([{ code: '123456', name: 'Bass' }]);
    expect(ok.session.snapshot).toMatchObject({
      status: 'connected',
      code: '123456',
      master: true,
      channels: { local: true, server: true },
    });

    const failed = rig({ roomFails: true });
    await failed.session.create('Bass');
    expect(failed.core.named('local_session_host')[0].code).toMatch(/^\d{6}$/);
    expect(failed.session.snapshot).toMatchObject({
      status: 'connected',
      master: true,
      channels: { local: true, server: false },
    });
  });

  it('joins over the LAN when the room is out of reach, and with both failing shows the room text', async () => {
    const r = rig();
    const joined = r.session.join('123 456', 'Keys');
    r.socket().close();
    expect(await joined).toBe(true);
    expect(r.core.named('local_session_join')).toEqual([{ code: '123456', name: 'Keys', address: null }]);
    expect(r.session.snapshot).toMatchObject({ status: 'connected', master: false, problem: null });

    const none = rig();
    none.core.answers.local_session_join = () => lanStatus({ operation: 2, problem: 'нет' });
    const attempt = none.session.join('123456', 'Keys');
    none.socket().close();
    expect(await attempt).toBe(false);
    expect(none.session.snapshot).toMatchObject({
      status: 'disconnected',
      problem: 'Комната не найдена. Проверьте шестизначный код.',
    });
  });

  it('filters received commands: older own ids, repeats over the second channel and fenced ids', async () => {
    const r = rig();
    const joined = r.session.join('123456', 'Keys');
    r.welcome(false);
    await joined;
    r.core.answers.local_session_join = (a) => lanStatus({ connected: true, code: a.code });
    await r.session.lan.join('123456', 'Keys');
    r.lanEvent('command', { action: act(0, false), command_id: 'm:2', native_clock: true });
    r.session.setReady(true, entry(0));
    r.socket().emit('message', { type: 'command', action: act(0, false), command_id: 'm:2' });
    r.lanEvent('command', { action: act(0, false), command_id: 'm:1', native_clock: true });
    expect(r.applied).toEqual([act(0, false)]);
    // the repeat over the room only reported readiness again there
    expect(r.socket().sentOf('ready').at(-1)).toEqual({ type: 'ready', ready: true, readyFor: entry(0) });
    expect(r.session.snapshot.ready).toBe(true);
  });

  it('drops a command this device sent before its last leave', async () => {
    const r = await lanMaster();
    r.session.send(act(0, false));
    const [{ commandId: old }] = r.core.named('local_session_send') as { commandId: string }[];
    r.applied.length = 0;
    r.session.leave();
    await r.session.create('Bass', 'wifi');
    r.lanEvent('command', { action: act(0, false), command_id: old, native_clock: true });
    expect(r.applied).toEqual([]);
  });

  it('holds a play until the member is ready for the song, then sends it 650 ms ahead', async () => {
    const r = await lanMaster();
    expect(r.session.send(act(0, false))).toBe(true);
    expect(r.applied).toEqual([act(0, false)]);
    r.session.setReady(true, entry(0));
    expect(r.session.send(act(0, true))).toBe(true);
    const sends = () => r.core.named('local_session_send').map((s) => s.action as TransportObject);
    expect(sends().at(-1)).toMatchObject({ playing: false, executeAt: 1000 });
    expect(r.session.snapshot.problem).toBe(HELD_PLAY);
    r.lanEvent('participants', {
      participants: [{ id: 'lan-master', name: 'Bass', master: true, ready: true }, r.member('lan-1', true, entry(0))],
    });
    expect(sends().at(-1)).toMatchObject({ playing: true, executeAt: 1650, entryIndex: 0 });
    expect(r.session.snapshot.problem).toBeNull();
  });

  it('drops the held play when the master changes song', async () => {
    const r = await lanMaster();
    r.session.send(act(0, false));
    r.session.setReady(true, entry(0));
    r.session.send(act(0, true));
    r.session.send(act(1, false));
    r.session.setReady(true, entry(1));
    r.lanEvent('participants', {
      participants: [{ id: 'lan-master', name: 'Bass', master: true, ready: true }, r.member('lan-1', true, entry(0))],
    });
    expect(r.core.named('local_session_send').map((s) => (s.action as TransportObject).playing)).toEqual([false, false, false]);
  });

  it('ignores readiness from an older session and for another entry', async () => {
    const r = await lanMaster();
    r.session.send(act(0, false));
    const old = r.session.sessionNumber;
    r.session.setReady(true, entry(1));
    expect(r.session.snapshot.ready).toBe(false);
    r.session.leave();
    await r.session.create('Bass', 'wifi');
    r.session.send(act(0, false));
    r.session.setReady(true, entry(0), old);
    expect(r.session.snapshot.ready).toBe(false);
  });

  it('negotiates a play over both channels and applies the echoed command once the start completes', async () => {
    const r = rig();
    const made = r.session.create('Bass');
    await settle();
    r.welcome(true);
    await made;
    r.session.send(act(0, false));
    r.session.setReady(true, entry(0));
    expect(r.session.send(act(0, true))).toBe(true);
    await settle();
    const [prepare] = r.socket().sentOf('prepare_start') as { command_id: string }[];
    const id = prepare.command_id;
    expect(r.core.named('local_session_prepare_start')).toMatchObject([{ commandId: id, operation: 1 }]);
    r.socket().emit('message', { type: 'start_prepared', command_id: id, accepted: true });
    await settle();
    r.socket().emit('message', { type: 'command', action: act(0, true), command_id: id });
    expect(r.applied.at(-1)).toMatchObject({ playing: false });
    r.socket().emit('message', { type: 'start_committed', command_id: id, accepted: true });
    await settle();
    expect(r.core.named('local_session_commit_start')).toMatchObject([{ commandId: id, executeAt: 1650 }]);
    expect(r.applied.at(-1)).toEqual(act(0, true));
    expect(r.session.snapshot.problem).toBeNull();
  });

  it('hands an auto-advancing start to the core and, when the group changes meanwhile, cancels it with a pause', async () => {
    const r = rig();
    const made = r.session.create('Bass');
    await settle();
    r.welcome(true);
    await made;
    const q = queue(true);
    r.session.send(act(0, false, q));
    r.session.setReady(true, { ...entry(0), queuePrepared: true });
    r.core.answers.native_group_start = () => new Promise(() => {});
    r.session.send(act(0, true, q));
    await settle();
    const [start] = r.core.named('native_group_start') as { commandId: string }[];
    expect(start).toMatchObject({ socketId: 'native-1', lanOperation: 1, action: act(0, true, q) });
    r.lanEvent('participants', { participants: [r.member('lan-9', false)] });
    expect(r.session.snapshot.problem).toBe(GROUP_CHANGED);
    expect(r.core.named('native_group_start_cancel')).toEqual([{ commandId: start.commandId }]);
    expect(r.socket().sentOf('cancel_start')).toEqual([{ type: 'cancel_start', command_id: start.commandId }]);
    expect(r.core.named('local_session_cancel_start')).toMatchObject([{ commandId: start.commandId }]);
    expect(r.core.named('local_session_send').at(-1)!.action).toMatchObject({ playing: false, executeAt: 1000 });
  });

  it.each<[string, string]>([
    ['Каналы подключены к разным комнатам', 'Каналы подключены к разным комнатам'],
    ['Нативная очередь ещё не подготовлена', 'Нативная очередь ещё не подготовлена'],
    [' ', 'Не удалось согласовать запуск группы. Повторите запуск.'],
  ])('shows the core refusing the auto-advancing start (%j) and calls the start off everywhere', async (refusal, shown) => {
    const r = rig();
    const made = r.session.create('Bass');
    await settle();
    r.welcome(true);
    await made;
    const q = queue(true);
    r.session.send(act(0, false, q));
    r.session.setReady(true, { ...entry(0), queuePrepared: true });
    r.core.answers.native_group_start = () => Promise.reject(refusal);
    r.session.send(act(0, true, q));
    await settle();
    const [start] = r.core.named('native_group_start') as { commandId: string }[];
    expect(r.session.snapshot.problem).toBe(shown);
    expect(r.core.named('native_group_start_cancel')).toEqual([{ commandId: start.commandId }]);
    expect(r.core.named('local_session_send').at(-1)!.action).toMatchObject({ playing: false });
  });

  it('as member sends nothing: the stage plays alone', async () => {
    const r = rig();
    const joined = r.session.join('123456', 'Keys', null, 'internet');
    r.welcome(false);
    await joined;
    expect(r.session.send('play')).toBe(false);
  });
});
