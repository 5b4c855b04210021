import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { AbHostLaunchResult, AbHostResponse } from '../../../lib/core';
import { deferred } from '../testing/fakeCommands';
import { CompanionMonitor } from './monitor';
import type { MixloftHostClient } from './types';

function fakeClient() {
  const answers: (AbHostResponse | null | Promise<AbHostResponse | null>)[] = [];
  let launches = 0;
  let launch = deferred<AbHostLaunchResult>();
  const client = {
    status: vi.fn(async () => (answers.length > 1 ? answers.shift()! : (answers[0] ?? null))),
    launch: vi.fn(() => {
      launches += 1;
      return launch.promise;
    }),
  } as unknown as MixloftHostClient;
  return {
    client,
    answers,
    launches: () => launches,
    settleLaunch(error?: string) {
      if (error) launch.reject(error);
      else launch.resolve({ launched: true, alreadyRunning: false, path: '' });
      launch = deferred();
    },
  };
}

const ready = (instanceId = 'one'): AbHostResponse => ({ protocolVersion: 3, ready: true, instanceId });
const flush = () => vi.advanceTimersByTimeAsync(0);

describe('companion status loop', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test('launches once, asks at once and then a second after each answer, never twice at a time', async () => {
    const fake = fakeClient();
    const slow = deferred<AbHostResponse | null>();
    fake.answers.push(ready(), slow.promise, ready());
    const monitor = new CompanionMonitor({ client: fake.client, log: () => {} });
    monitor.setEnabled(true);
    expect(monitor.getState().launching).toBe(true);
    await flush();
    expect(fake.client.status).toHaveBeenCalledTimes(1);
    expect(monitor.getState()).toMatchObject({ status: ready(), launching: false });
    await vi.advanceTimersByTimeAsync(999);
    expect(fake.client.status).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.client.status).toHaveBeenCalledTimes(2);
    // The second answer takes 5 s: no request meanwhile.
    await vi.advanceTimersByTimeAsync(5000);
    expect(fake.client.status).toHaveBeenCalledTimes(2);
    slow.resolve(null);
    await flush();
    expect(monitor.getState().status).toBeNull();
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.client.status).toHaveBeenCalledTimes(3);
    expect(fake.launches()).toBe(1);
    // The same answer again leaves the state as it was.
    const shown = monitor.getState();
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.client.status).toHaveBeenCalledTimes(4);
    expect(monitor.getState()).toBe(shown);
  });

  test('the companion coming up, back or restarted is a recovery; steady answers are not', async () => {
    const fake = fakeClient();
    const notReady: AbHostResponse = { protocolVersion: 3, ready: false };
    fake.answers.push(notReady, ready('one'), ready('one'), null, ready('one'), ready('two'), ready(''), ready('two'));
    const recovered = vi.fn();
    const monitor = new CompanionMonitor({ client: fake.client, onRecovery: recovered, log: () => {} });
    monitor.setEnabled(true);
    const seen: number[] = [];
    for (let i = 0; i < 8; i++) {
      await vi.advanceTimersByTimeAsync(i === 0 ? 0 : 1000);
      seen.push(monitor.getState().recovery);
    }
    // first answer, ready again, back after a gap, another instance
    expect(seen).toEqual([1, 2, 2, 2, 3, 4, 4, 4]);
    expect(recovered).toHaveBeenCalledTimes(4);
  });

  test('switching off clears the status and the recovery memory; late answers are dropped', async () => {
    const fake = fakeClient();
    const late = deferred<AbHostResponse | null>();
    fake.answers.push(ready('one'), late.promise, ready('one'));
    const monitor = new CompanionMonitor({ client: fake.client, log: () => {} });
    monitor.setEnabled(true);
    await vi.advanceTimersByTimeAsync(1000);
    monitor.setEnabled(false);
    late.resolve(ready('one'));
    await vi.advanceTimersByTimeAsync(3000);
    expect(monitor.getState()).toMatchObject({ status: null, launching: false, recovery: 1 });
    expect(fake.client.status).toHaveBeenCalledTimes(2);
    monitor.setEnabled(true);
    await flush();
    // Seen afresh: its first answer counts again.
    expect(monitor.getState().recovery).toBe(2);
  });

  test('a launch failure is logged; reconnect waits for a running launch and reports its own failure', async () => {
    const fake = fakeClient();
    const logged: string[] = [];
    const monitor = new CompanionMonitor({ client: fake.client, log: (m) => logged.push(m) });
    monitor.setEnabled(true);
    const problems: string[] = [];
    monitor.reconnect((text) => problems.push(text));
    expect(fake.launches()).toBe(1);
    fake.settleLaunch('Mixloft was not found. Checked: /a');
    await flush();
    expect(logged).toEqual(['[Mixloft] Mixloft was not found. Checked: /a']);
    expect(monitor.getState().launching).toBe(false);
    monitor.reconnect((text) => problems.push(text));
    expect(monitor.getState().launching).toBe(true);
    fake.settleLaunch('could not launch Mixloft: denied');
    await flush();
    expect(problems).toEqual(['could not launch Mixloft: denied']);
    monitor.applyReply({ protocolVersion: 3, bankReady: true });
    expect(monitor.getState().status).toEqual({ protocolVersion: 3, bankReady: true });
  });
});
