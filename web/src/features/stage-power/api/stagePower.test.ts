import { afterEach, describe, expect, test, vi } from 'vitest';

const transport = vi.hoisted(() => ({
  invoke: vi.fn(),
  listen: vi.fn(),
}));

vi.mock('../../../lib/core/transport', () => ({ isDesktopShell: true, invoke: transport.invoke, listen: transport.listen }));

import { listenStagePowerProblem, requestStagePower } from './stagePower';

afterEach(() => {
  transport.invoke.mockReset();
  transport.listen.mockReset();
});

describe('stage power requests', () => {
  test('reach the core in the order made even when the first is slow or fails', async () => {
    const sent: boolean[] = [];
    let failFirst!: (reason: string) => void;
    transport.invoke.mockImplementation((_cmd: string, args: { active: boolean }) => {
      sent.push(args.active);
      return sent.length === 1 ? new Promise((_, reject) => (failFirst = reject)) : Promise.resolve(null);
    });

    const first = requestStagePower(true);
    const second = requestStagePower(false);
    await Promise.resolve();
    expect(sent).toEqual([true]);

    failFirst('Power worker did not respond');
    await expect(first).rejects.toBe('Power worker did not respond');
    await expect(second).resolves.toBeUndefined();
    expect(sent).toEqual([true, false]);
    expect(transport.invoke).toHaveBeenCalledWith('stage_power_perform', { active: false });
  });
});

describe('stage power problem', () => {
  test('passes the text or null and ends the subscription even before it was made', async () => {
    let deliver!: (payload: unknown) => void;
    const unlisten = vi.fn();
    let subscribed!: (fn: () => void) => void;
    transport.listen.mockImplementation((event: string, handler: (payload: unknown) => void) => {
      expect(event).toBe('stage-power-problem');
      deliver = handler;
      return new Promise((resolve) => (subscribed = resolve));
    });

    const seen: (string | null)[] = [];
    const stop = listenStagePowerProblem((problem) => seen.push(problem));
    deliver('Could not allocate power assertion');
    deliver(null);
    expect(seen).toEqual(['Could not allocate power assertion', null]);

    stop();
    deliver('late');
    subscribed(unlisten);
    await Promise.resolve();
    await Promise.resolve();
    expect(seen).toHaveLength(2);
    expect(unlisten).toHaveBeenCalledOnce();
  });
});
