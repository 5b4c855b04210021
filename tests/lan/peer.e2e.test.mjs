// Programs of this build as a whole LAN (see netns-run): a master on machine 1 and three peers on the
// other machines, each with a JACK dummy server of its own, whose clocks are set 2.5 s behind, 1.3 s ahead and 2.5 s ahead of the master's. The
// peers find the master by discovery and join; each learns its offset to the master's clock; a command's
// start falls on one instant of the machine's monotonic clock on every member; a peer whose link is cut
// and restored reconnects, hears "reconnecting" and the recovery notice, and never applies the start that
// was cancelled while it was away.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startMember } from './members.mjs';
import { testLan } from './peers.mjs';

const lan = testLan();
const code = '5150';
const shifts = [0, -2500, 1300, 2500];
const members = [];

after(async () => {
  for (const m of members) await m.stop();
});

const ofType = (type) => (e) => e.type === type;
const link = (ns, state) => execFileSync('ip', ['-n', ns, 'link', 'set', 'eth0', state]);

test('three peers join by discovery, share the master clock and ride out a cut link', async () => {
  for (let i = 0; i < 4; i++) members.push(startMember(lan.namespaces[i], shifts[i]));
  await Promise.all(members.map((m) => m.started));
  for (const m of members) {
    const outputs = await m.invoke('audio_list_outputs', {});
    assert.ok(outputs.ok.some((o) => JSON.stringify(o).includes('JACK::')), JSON.stringify(outputs));
  }
  const [master, ...peers] = members;

  const hosted = await master.invoke('local_session_host', { code, name: 'Stage' });
  assert.equal(hosted.ok?.connected, true, JSON.stringify(hosted));

  // Each peer finds the master by broadcast; the offset it learns is the master's clock minus its own, exact
  // to half the handshake's round trip (the master read its clock between hello and answer).
  const handshakeRtt = [0];
  for (const [k, peer] of peers.entries()) {
    const joined = await peer.invoke('local_session_join', { code, name: `Peer ${k + 1}`, address: null });
    assert.ok(joined.ok, JSON.stringify(joined));
    const status = joined.ok;
    assert.deepEqual([status.connected, status.master, status.nativeTime, status.addresses, status.transport],
      [true, false, true, [], null]);
    const truth = -shifts[k + 1];
    const [answer] = await peer.event(ofType('participants'));
    assert.equal(answer.lan_protocol, 2);
    const rtt = answer.clock_received - answer.clock_sent;
    handshakeRtt.push(rtt);
    console.log(`peer ${k + 1}: clock offset ${status.clockOffset.toFixed(3)} ms, truth ${truth}, round trip ${rtt.toFixed(3)} ms`);
    assert.ok(Math.abs(status.clockOffset - truth) <= rtt / 2 + 0.01, `${status.clockOffset} vs ${truth}`);
    assert.equal(answer.operation, status.operation);
  }
  await master.event((e) => e.type === 'participants' && e.participants.length === 4);

  // A start 3 s ahead on the master's clock lands at one instant of the machine's monotonic clock. The peers'
  // clock probes (0, 100, 200 ms after joining, then every 2 s) are given time to answer first.
  await new Promise((resolve) => setTimeout(resolve, 2500));
  const masterNow = (await master.invoke('local_session_clock', {})).ok.nowMs;
  const executeAt = masterNow + 3000;
  const state = (id, playing, extra = {}) => ({
    type: 'transport', trackId: 'song', position: 0, playing, rate: 1, executeAt, ...extra,
  });
  assert.deepEqual(await master.invoke('local_session_send', { action: state('s:1', true), commandId: 'ui:1' }), { ok: null });
  // Each peer's offset is at least as good as its handshake's (the fastest sample wins), and each reading of
  // a program's clock is exact to half its round trip.
  const instants = [await master.monotonicAt(executeAt)];
  for (const [k, peer] of peers.entries()) {
    const [command] = await peer.event((e) => e.type === 'command' && e.command_id === 'ui:1');
    assert.equal(command.native_clock, true);
    // The offset the peer's loop has learned by now, against the truth.
    const learned = executeAt - command.action.executeAt;
    const truth = -shifts[k + 1];
    console.log(`peer ${k + 1}: learned offset ${learned.toFixed(3)} ms, truth ${truth}`);
    assert.ok(Math.abs(learned - truth) <= Math.max(1, handshakeRtt[k + 1] / 2), `${learned} vs ${truth}`);
    instants.push(await peer.monotonicAt(command.action.executeAt));
  }
  console.log(`start on the monotonic clock (ms): ${instants.map((t) => t.at.toFixed(3)).join(', ')}`);
  for (const [k, t] of instants.entries()) {
    const bound = handshakeRtt[k] / 2 + t.rtt / 2 + instants[0].rtt / 2 + 0.01;
    assert.ok(Math.abs(t.at - instants[0].at) <= bound, `${t.at} vs ${instants[0].at} (bound ${bound})`);
  }

  // Peer 1's link is cut. While it is away a start is announced and cancelled again.
  const away = peers[0];
  const before = away.events.length;
  link(lan.namespaces[1], 'down');
  const [reconnecting, lost] = await away.event(ofType('reconnecting'), before);
  assert.deepEqual(Object.keys(reconnecting).sort(), ['operation', 'type']);
  assert.equal(away.events.filter((e, k) => k >= before && e.type === 'disconnected').length, 0);
  assert.deepEqual((await away.invoke('local_session_ready', { ready: true })), { error: 'LAN переподключается' });
  const later = executeAt + 60_000;
  assert.deepEqual(await master.invoke('local_session_send',
    { action: { ...state('', true), executeAt: later }, commandId: 'ui:2' }), { ok: null });
  assert.deepEqual(await master.invoke('local_session_send',
    { action: { ...state('', false), executeAt: later, cancelledStart: 'ui:2' }, commandId: 'ui:3' }), { ok: null });
  await peers[1].event((e) => e.type === 'command' && e.command_id === 'ui:3');
  link(lan.namespaces[1], 'up');

  // Back: the notice, the master's answer, and the master's transport only as a recovery notice.
  const [reconnected, r] = await away.event(ofType('reconnected'), lost, 60_000);
  assert.deepEqual({ ...reconnected, operation: undefined }, {
    code, master: false, message: 'Связь восстановлена. Повторно подготовьте группу перед запуском.',
    operation: undefined, type: 'reconnected',
  });
  const [, answerAt] = await away.event(ofType('participants'), r);
  assert.equal(answerAt, r + 1);
  const [snapshot] = await away.event(ofType('recovery_snapshot'), r);
  assert.equal(snapshot.message, 'Связь восстановлена. Повторно подготовьте группу перед запуском.');
  assert.equal(snapshot.transport.command_id, 'ui:3');
  assert.equal(snapshot.transport.snapshot, true);
  assert.equal(snapshot.transport.action.cancelledStart, 'ui:2');

  // A new stop ends the recovery; the cancelled start never reached the page as a command.
  assert.deepEqual(await master.invoke('local_session_send',
    { action: { ...state('', false), executeAt: later + 1000 }, commandId: 'ui:4' }), { ok: null });
  await away.event((e) => e.type === 'command' && e.command_id === 'ui:4', r);
  assert.equal(away.events.some((e) => e.type === 'command' && e.command_id === 'ui:2'), false);
  assert.deepEqual(await away.invoke('local_session_ready', { ready: true }), { ok: null });

  // Leaving: the master hears of the departure; the peer's page gets no "disconnected".
  assert.deepEqual(await away.invoke('local_session_leave', {}), { ok: null });
  await master.event((e) => e.type === 'participants' && e.participants.length === 3);
});
