// The stand-in rooms' own rules, with Node's WebSocket client (not the program's).
import { connect } from 'node:net';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startService } from '../main.mjs';

// A client whose messages are read in order.
async function join(port, query) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/live-sessions/ws?${new URLSearchParams(query)}`);
  const inbox = [];
  const waiters = [];
  ws.addEventListener('message', (m) => {
    inbox.push(JSON.parse(m.data));
    waiters.splice(0).forEach((w) => w());
  });
  await new Promise((resolve, reject) => {
    ws.addEventListener('open', resolve);
    ws.addEventListener('error', reject);
  });
  return {
    ws,
    send: (value) => ws.send(JSON.stringify(value)),
    // The oldest unread message of `type`; others stay for their own reads.
    async next(type) {
      const limit = performance.now() + 10_000;
      for (;;) {
        const i = inbox.findIndex((m) => m.type === type);
        if (i >= 0) return inbox.splice(i, 1)[0];
        if (performance.now() > limit) throw new Error(`no ${type} came within 10 s`);
        await new Promise((resolve) => {
          waiters.push(resolve);
          setTimeout(resolve, 1000).unref();
        });
      }
    },
  };
}

test('rooms: welcome and participants, clock answers, relays, snapshots on a resume and to a late member, replies to a start\'s steps', async () => {
  const { service, ports } = await startService();
  try {
    const created = await (await fetch(`http://127.0.0.1:${ports.http}/api/live-sessions`, { method: 'POST', body: '{}' })).json();
    assert.match(created.code, /^\d{6}$/);
    assert.match(created.master_token, /^[0-9a-f]{48}$/);
    const master = await join(ports.http, { code: created.code, master_token: created.master_token });
    const welcome = await master.next('welcome');
    assert.deepEqual({ ...welcome, participant_id: undefined }, {
      type: 'welcome', code: created.code, participant_id: undefined, master: true, coordinated_start: true,
      native_start_protocol: 4, queue_failure_protocol: 1,
    });
    const member = await join(ports.http, { code: created.code, start_protocol: '4', queue_failure_protocol: '1' });
    const memberWelcome = await member.next('welcome');
    assert.equal(memberWelcome.master, false);
    assert.equal((await master.next('participants')).participants.length, 1);
    // Each record carries the id its welcome gave; the protocols a member announced in its address, none
    // announced read as 0.
    const listed = (await master.next('participants')).participants;
    assert.deepEqual(listed.map((p) => [p.id, p.master, p.startProtocol, p.queueFailureProtocol]),
      [[welcome.participant_id, true, 0, 0], [memberWelcome.participant_id, false, 4, 1]]);

    service.clock.offsetMs = 2500;
    // The answers' clock is the wall clock with fractions of a millisecond, which Date.now() rounds down.
    const before = Date.now();
    member.send({ type: 'clock', sent_at: -1 });
    const clock = await member.next('clock');
    const after = Date.now();
    assert.equal(clock.sent_at, -1);
    assert.ok(clock.server_ms >= before + 2500 && clock.server_ms < after + 2501, String(clock.server_ms - after));

    // Every member gets the master's command as sent, the master included.
    const c1 = { type: 'command', command_id: 'c1', action: { playing: true, executeAt: 5 } };
    master.send(c1);
    for (const who of [member, master]) assert.equal(JSON.stringify(await who.next('command')), JSON.stringify(c1));
    member.send({ type: 'command', command_id: 'x', action: {} });  // a member's command goes nowhere
    member.send({ type: 'resume' });
    assert.equal((await member.next('command')).snapshot, true);
    // One who comes in while the room holds a command is given it as on a resume.
    const late = await join(ports.http, { code: created.code });
    assert.deepEqual(await late.next('command'), { ...c1, snapshot: true });
    late.ws.close();

    const replies = [
      [{}, { accepted: true }],
      [{ refuse: true }, { accepted: false, message: 'Комната отклонила запуск' }],
      // A setting for other steps leaves this one alone.
      [{ refuse: true, missing: true, types: ['commit_start'] }, { accepted: true }],
    ];
    for (const [setting, expected] of replies) {
      service.rooms.replies = { delayMs: 0, refuse: false, missing: false, ...setting };
      master.send({ type: 'prepare_start', command_id: 'c2', action: {} });
      assert.deepEqual(await master.next('start_prepared'), { type: 'start_prepared', command_id: 'c2', ...expected });
    }

    master.send({ type: 'queue_failure', runId: 'r1', message: 'нет файла' });
    assert.deepEqual(await member.next('queue_aborted'), { type: 'queue_aborted', runId: 'r1', message: 'нет файла' });

    assert.equal((await fetch(`http://127.0.0.1:${ports.http}/_test/live/rooms/${created.code}`)).status, 200);
    assert.equal(service.rooms.status(created.code).attempts, 3);
    master.ws.close();
    member.ws.close();
  } finally {
    await service.close();
  }
});

test('rooms: a joint start\'s steps by command id, and the room\'s confirmation from fresh transition reports', async () => {
  const { service, ports } = await startService();
  try {
    const { code, master_token } = service.rooms.create();
    const master = await join(ports.http, { code, master_token });
    const member = await join(ports.http, { code });
    await member.next('welcome');
    const t0 = 1_000_000;
    service.clock.fixedMs = t0;
    // Waits until the room has read everything `who` sent before.
    const settle = async (who) => {
      who.send({ type: 'clock', sent_at: -9 });
      await who.next('clock');
    };
    const step = async (message, at) => {
      service.clock.fixedMs = at;
      master.send(message);
      const type = { prepare_start: 'start_prepared', commit_start: 'start_committed', release_start: 'start_released', confirm_start: 'start_confirmation' }[message.type];
      const reply = await master.next(type);
      return reply.accepted ? 'accepted' : reply.message;
    };
    const steps = [
      [{ type: 'commit_start', command_id: 'c', execute_at: t0 + 600 }, t0, 'согласование запуска отменено или устарело'],
      [{ type: 'prepare_start', command_id: 'c', action: { playing: true } }, t0, 'accepted'],
      [{ type: 'commit_start', command_id: 'c', execute_at: t0 + 199 }, t0, 'срок согласованного запуска устарел'],
      [{ type: 'commit_start', command_id: 'c', execute_at: t0 + 1051 }, t0, 'срок согласованного запуска устарел'],
      [{ type: 'commit_start', command_id: 'c', execute_at: t0 + 1050, deferred: true }, t0, 'accepted'],
      [{ type: 'commit_start', command_id: 'c', execute_at: t0 + 3600 }, t0 + 3001, 'согласование запуска отменено или устарело'],
      [{ type: 'prepare_start', command_id: 'd', action: { playing: true } }, t0, 'accepted'],
      [{ type: 'commit_start', command_id: 'd', execute_at: t0 + 1000, deferred: true }, t0, 'accepted'],
      [{ type: 'release_start', command_id: 'd' }, t0 + 801, 'согласованный старт отменён или его срок устарел'],
      [{ type: 'release_start', command_id: 'd' }, t0 + 800, 'accepted'],
      [{ type: 'release_start', command_id: 'd' }, t0 + 800, 'согласованный старт отменён или его срок устарел'],
    ];
    for (const [message, at, expected] of steps) assert.equal(await step(message, at), expected, JSON.stringify([message, at]));
    // A released start reaches every member, the master included.
    const released = async (command) => {
      for (const who of [member, master]) assert.equal(JSON.stringify(await who.next('command')), JSON.stringify(command));
    };
    await released({ type: 'command', command_id: 'd', action: { playing: true, executeAt: t0 + 1000 } });
    // A commit that is not deferred goes out at once; there is nothing left to release.
    assert.equal(await step({ type: 'prepare_start', command_id: 'e', action: { playing: true } }, t0), 'accepted');
    assert.equal(await step({ type: 'commit_start', command_id: 'e', execute_at: t0 + 650 }, t0), 'accepted');
    await released({ type: 'command', command_id: 'e', action: { playing: true, executeAt: t0 + 650 } });
    assert.equal(await step({ type: 'release_start', command_id: 'e' }, t0), 'согласованный старт отменён или его срок устарел');

    const entries = [{ entryId: 'a', durationSeconds: 3, startSeconds: 1 }, { entryId: 'b', durationSeconds: 5, startSeconds: 0 }];
    const action = { playing: true, confirmationRequired: true, entryIndex: 0, position: 0, executeAt: t0 + 1000,
      queue: { id: 'plan', autoAdvance: true, entries } };
    service.clock.fixedMs = t0;
    master.send({ type: 'command', command_id: 'run', action });
    await member.next('command');
    assert.equal(await step({ type: 'confirm_start', command_id: 'other' }, t0), 'Подтверждение относится к отменённому или другому запуску');
    const confirmations = [];
    const confirm = async (at) => {
      assert.equal(await step({ type: 'confirm_start', command_id: 'run' }, at), 'accepted');
      const c = await member.next('start_confirmed');
      confirmations.push(c);
      return c.transition;
    };
    assert.equal(await confirm(t0), null);  // nobody reported
    service.clock.fixedMs = t0 + 600;
    for (const who of [master, member]) {
      who.send({ type: 'transition_ready', runId: 'run', planId: 'plan', entryId: 'b', entryIndex: 1 });
      await settle(who);
    }
    // Entry 1 starts 3 s after the run: its window opens 3.5 s before.
    assert.deepEqual(await confirm(t0 + 1300), { entryId: 'b', entryIndex: 1, executeAt: t0 + 4000 });
    assert.equal(await confirm(t0 + 1301), null);  // the reports are older than 700 ms
    assert.deepEqual(confirmations.map((c) => c.validUntil), [t0 + 1500, t0 + 2800, t0 + 2801]);
    assert.deepEqual(Object.keys(confirmations[0]), ['type', 'runId', 'planId', 'validUntil', 'transition']);
    assert.equal(await step({ type: 'confirm_start', command_id: 'run' }, t0 + 2801),
      'Связь с группой потеряна. После подключения подготовьте сет-лист заново.');
    master.ws.close();
    member.ws.close();
  } finally {
    await service.close();
  }
});

// A client that ends its side of the connection (its FIN) without a Close frame, as the program drops a
// closed socket: the room lets it go as any service would, not only once the connection is gone both ways.
test('rooms: a connection ended by its client without a Close frame leaves the room', async () => {
  const { service, ports } = await startService();
  try {
    const created = await (await fetch(`http://127.0.0.1:${ports.http}/api/live-sessions`, { method: 'POST', body: '{}' })).json();
    const master = await join(ports.http, { code: created.code, master_token: created.master_token });
    await master.next('welcome');
    assert.equal((await master.next('participants')).participants.length, 1);
    const raw = connect(ports.http, '127.0.0.1');
    await new Promise((resolve) => raw.once('connect', resolve));
    raw.write(
      `GET /live-sessions/ws?code=${created.code}&name=x HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n` +
        'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n',
    );
    raw.on('data', () => {}); // keeps reading, as the half-closed client does
    assert.equal((await master.next('participants')).participants.length, 2);
    raw.end();
    assert.equal((await master.next('participants')).participants.length, 1);
    raw.destroy();
    master.ws.close();
  } finally {
    await service.close();
  }
});

// As a room server answers a code it has no room for: the connection opens and is closed before any welcome,
// which a client tells from a connection that never came about.
test('rooms: a code no room has is answered by a close before any welcome', async () => {
  const { service, ports } = await startService();
  try {
    const ws = new WebSocket(`ws://127.0.0.1:${ports.http}/live-sessions/ws?code=000000&name=Keys`);
    const seen = [];
    ws.addEventListener('message', (m) => seen.push(m.data));
    ws.addEventListener('open', () => seen.push('open'));
    // A refused upgrade ends in "error" alone in Node's client.
    const ended = await new Promise((resolve) => {
      ws.addEventListener('error', () => resolve('error'));
      ws.addEventListener('close', (e) => resolve(e.code));
    });
    assert.deepEqual([...seen, ended], ['open', 4404]);
  } finally {
    await service.close();
  }
});
