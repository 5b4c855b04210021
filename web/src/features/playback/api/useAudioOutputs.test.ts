import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { FakeBridge } from '../testing/fakeBridge';
import { createAudioClient } from './audioClient';
import {
  CONNECTING_RETRY_MS,
  CONNECTING_WAIT_MS,
  ERROR_WATCH_MS,
  OPEN_STILL_PENDING,
  OUTPUT_CONNECTING,
  useAudioOutputs,
  type OutputSettings,
} from './useAudioOutputs';

const settings = (device = 'JACK::system'): OutputSettings => ({
  outputs: [{ id: 'output-1', device, mode: 'stereo', channels: [0, 1] }],
  metroOutputId: 'output-1',
  outputMode: 'direct',
  metroVolume: 0.65,
});

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

// Lets the queued promises of the hook run.
const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

function mount(bridge: FakeBridge) {
  const client = createAudioClient(bridge);
  const reconnected: number[] = [];
  const hook = renderHook(({ s }) => useAudioOutputs(client, s, '', async () => void reconnected.push(1)), {
    initialProps: { s: settings() },
  });
  return { hook, reconnected };
}

describe('audio output hook', () => {
  test('an output change during an application: only the newest reports, busy until it settles, revision once', async () => {
    const releases: (() => void)[] = [];
    const bridge = new FakeBridge().on('audio_init', () => new Promise<void>((r) => releases.push(r)));
    const { hook } = mount(bridge);
    await settle();
    expect(hook.result.current.busy).toBe(true);
    hook.rerender({ s: settings('JACK::other') });
    releases.shift()?.();
    await settle();
    expect(hook.result.current).toMatchObject({ busy: true, revision: 0 });
    releases.shift()?.();
    await settle();
    expect(hook.result.current).toMatchObject({ busy: false, revision: 1, error: '' });
    expect(bridge.argsOf('audio_init').at(-1)).toEqual({
      outputs: [{ id: 'output-1', device: 'JACK::other', mode: 'stereo', channels: [0, 1] }],
      metroOutputId: 'output-1',
      outputMode: 'direct',
      force: true,
    });
    expect(bridge.argsOf('audio_volumes')).toEqual([{ backing: 1, metro: 0.65 }]);
  });

  test('reconnect re-applies and then runs the callback; a settings change alone does not', async () => {
    const bridge = new FakeBridge();
    const { hook, reconnected } = mount(bridge);
    await settle();
    hook.rerender({ s: settings('JACK::other') });
    await settle();
    expect(reconnected).toEqual([]);
    act(() => hook.result.current.reconnect());
    await settle();
    expect(bridge.argsOf('audio_init')).toHaveLength(3);
    expect(reconnected).toEqual([1]);
    expect(hook.result.current.revision).toBe(3);
  });

  test('an engine error shows and clears with the status poll; a failed application stays', async () => {
    let engineError: string | null = 'device lost';
    let initError: string | null = null;
    const bridge = new FakeBridge()
      .on('audio_status', () => ({ position: 0, playing: false, error: engineError }))
      .on('audio_init', () => (initError ? Promise.reject(initError) : 48000));
    const { hook } = mount(bridge);
    await settle();
    await act(async () => void vi.advanceTimersByTime(ERROR_WATCH_MS));
    await settle();
    expect(hook.result.current.error).toBe('device lost');
    engineError = null;
    await act(async () => void vi.advanceTimersByTime(ERROR_WATCH_MS));
    await settle();
    expect(hook.result.current.error).toBe('');

    initError = 'audio output ids must be unique';
    act(() => hook.result.current.reconnect());
    await settle();
    expect(hook.result.current.error).toBe('audio output ids must be unique');
    await act(async () => void vi.advanceTimersByTime(3 * ERROR_WATCH_MS));
    await settle();
    expect(hook.result.current.error).toBe('audio output ids must be unique');
  });

  // A reloaded page asks for its outputs while the request of the page before it still connects, or after
  // that request gave up at its deadline while its driver call has not come back.
  test.each([
    ['still connects', OUTPUT_CONNECTING],
    ['is past its deadline in the driver', OPEN_STILL_PENDING],
  ])(
    'a refusal while another open %s: the application waits for it, then applies; a refusal that lasts is shown',
    async (_, refusal) => {
      let refusals = 3;
      const bridge = new FakeBridge().on('audio_init', () => (refusals-- > 0 ? Promise.reject(refusal) : 48000));
      const { hook } = mount(bridge);
      await settle();
      expect(hook.result.current).toMatchObject({ busy: true, error: '', revision: 0 });
      for (let i = 0; i < 3; i++) {
        await act(async () => void vi.advanceTimersByTime(CONNECTING_RETRY_MS));
        await settle();
      }
      expect(bridge.argsOf('audio_init')).toHaveLength(4);
      expect(hook.result.current).toMatchObject({ busy: false, error: '', revision: 1 });

      refusals = Infinity;
      act(() => hook.result.current.reconnect());
      await settle();
      for (
        let waited = 0;
        waited <= CONNECTING_WAIT_MS + CONNECTING_RETRY_MS && hook.result.current.busy;
        waited += CONNECTING_RETRY_MS
      ) {
        await act(async () => void vi.advanceTimersByTime(CONNECTING_RETRY_MS));
        await settle();
      }
      expect(hook.result.current).toMatchObject({ busy: false, error: refusal, revision: 1 });
    },
  );
});
