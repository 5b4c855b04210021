// The stand-in rooms' own rules, with Node's WebSocket client (not the program's).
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
    // The next message of `type`, skipping others.
    async next(type) {
      for (;;) {
        const i = inbox.findIndex((m) => m.type === type);
        if (i >= 0) return inbox.splice(0, i + 1).at(-1);
        await new Promise((resolve) => waiters.push(resolve));
      }
    },
  };
}

test('rooms: welcome and participants, clock answers, relays, resume snapshots, replies to a start\'s steps', async () => {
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
    const member = await join(ports.http, { code: created.code });
    assert.equal((await member.next('welcome')).master, false);
    assert.equal((await master.next('participants')).participants.length, 1);
    assert.equal((await master.next('participants')).participants.length, 2);

    service.clock.offsetMs = 2500;
    const before = Date.now();
    member.send({ type: 'clock', sent_at: -1 });
    const clock = await member.next('clock');
    assert.equal(clock.sent_at, -1);
    assert.ok(clock.server_ms >= before + 2500 && clock.server_ms <= Date.now() + 2500);

    master.send({ type: 'command', command_id: 'c1', action: { playing: true, executeAt: 5 } });
    assert.deepEqual(await member.next('command'), { type: 'command', command_id: 'c1', action: { playing: true, executeAt: 5 } });
    member.send({ type: 'command', command_id: 'x', action: {} });  // a member's command goes nowhere
    member.send({ type: 'resume' });
    assert.equal((await member.next('command')).snapshot, true);

    const replies = [
      [{}, { accepted: true }],
      [{ refuse: true }, { accepted: false, message: 'Комната отклонила запуск' }],
    ];
    for (const [setting, expected] of replies) {
      service.rooms.replies = { delayMs: 0, refuse: false, missing: false, ...setting };
      master.send({ type: 'prepare_start', command_id: 'c2', action: {} });
      assert.deepEqual(await master.next('start_prepared'), { type: 'start_prepared', command_id: 'c2', ...expected });
    }

    master.send({ type: 'queue_failure', runId: 'r1', message: 'нет файла' });
    assert.deepEqual(await member.next('queue_aborted'), { type: 'queue_aborted', runId: 'r1', message: 'нет файла' });

    assert.equal((await fetch(`http://127.0.0.1:${ports.http}/_test/live/rooms/${created.code}`)).status, 200);
    assert.equal(service.rooms.status(created.code).attempts, 2);
    master.ws.close();
    member.ws.close();
  } finally {
    await service.close();
  }
});
