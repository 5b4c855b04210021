import { describe, expect, test, vi } from 'vitest';
import { FakeBridge } from '../testing/fakeBridge';
import { createAudioClient } from './audioClient';
import { LatestRunQueue } from './latestRunQueue';

const fail = (text: string) => () => Promise.reject(text);

describe('audio client', () => {
  test('in a plain browser every wrapper answers at once, sends nothing and logs nothing', async () => {
    const bridge = new FakeBridge(false);
    const client = createAudioClient(bridge);
    expect(await client.readAudioStatus()).toBeNull();
    expect(await client.listAudioOutputs()).toEqual([]);
    expect(await client.readAudioPeaks(900)).toEqual([]);
    expect(await client.setStems([])).toBe(false);
    expect(await client.pickAudioFiles()).toEqual([]);
    expect(await client.loadStems([])).toBeNull();
    await client.unloadAudio();
    await client.sendLoopPlan({ start: 1, end: 2 });
    expect(await client.cancelScheduledStart()).toBeNull();
    expect(bridge.calls).toEqual([]);
    expect(bridge.logged).toEqual([]);
  });

  test('quiet wrappers log the command and its failure and resolve; strict ones pass the text on', async () => {
    const bridge = new FakeBridge()
      .on('audio_seek', fail('no device'))
      .on('audio_status', fail('gone'))
      .on('audio_set_stems', fail('unknown stem'))
      .on('audio_init', fail('audio output ids must be unique'))
      .on('audio_prefetch_stems', fail('Не удалось открыть файл'));
    const client = createAudioClient(bridge);
    await expect(client.seekAudio(3)).resolves.toBeUndefined();
    await expect(client.readAudioStatus()).resolves.toBeNull();
    await expect(client.setStems([])).resolves.toBe(false);
    await expect(client.initAudioOutputs([], 'output-1', 'direct', true)).rejects.toBe('audio output ids must be unique');
    await expect(client.prefetchStems(['/a.wav'])).rejects.toBe('Не удалось открыть файл');
    expect(bridge.logged).toEqual(['audio_seek: no device', 'audio_status: gone', 'audio_set_stems: unknown stem']);
  });

  test('loads unbind a group first; a failed unbind stops the audio command, quiet wrappers included', async () => {
    const bridge = new FakeBridge().on('audio_load_stems', () => 12.5);
    const client = createAudioClient(bridge);
    expect(await client.loadStems([])).toBe(12.5);
    await client.loadClickOnly(30);
    await client.unloadAudio();
    expect(bridge.names()).toEqual([
      'native_group_unbind',
      'audio_load_stems',
      'native_group_unbind',
      'audio_click_only',
      'native_group_unbind',
      'audio_unload',
    ]);

    const failing = new FakeBridge().on('native_group_unbind', fail('group busy'));
    const strictOnUnbind = createAudioClient(failing);
    await expect(strictOnUnbind.unloadAudio()).rejects.toBe('group busy');
    await expect(strictOnUnbind.loadClickOnly(4)).rejects.toBe('group busy');
    expect(failing.names()).toEqual(['native_group_unbind', 'native_group_unbind']);
  });

  test('a command this build lacks is told once in the log and otherwise passed over', async () => {
    const bridge = new FakeBridge()
      .on('native_group_unbind', fail('native_group_unbind is not available in this build'))
      .on('audio_performance_plan', fail('audio_performance_plan is not available in this build'));
    const client = createAudioClient(bridge);
    await client.unloadAudio();
    await client.unloadAudio();
    await client.sendLoopPlan(null);
    await client.sendLoopPlan({ start: 4, end: 8 });
    expect(bridge.names().filter((n) => n === 'audio_unload')).toHaveLength(2);
    expect(bridge.logged).toEqual([
      'native_group_unbind: native_group_unbind is not available in this build',
      'audio_performance_plan: audio_performance_plan is not available in this build',
    ]);
  });

  test('arguments go out under the names and defaults the core reads', async () => {
    const bridge = new FakeBridge();
    const client = createAudioClient(bridge);
    await client.setAudioVolumes(1);
    await client.readAudioPeaks(900);
    await client.setStem('drums', true, 0.8);
    await client.setPlaybackRate(0.85);
    await client.setBackingVolume('loud');
    await client.setBackingVolume(2);
    await client.sendLoopPlan({ start: 4, end: 8 });
    await client.sendLoopPlan(null);
    expect(bridge.calls.map((c) => [c.name, c.args])).toEqual([
      ['audio_volumes', { backing: 1, metro: null }],
      ['audio_peaks', { buckets: 900, stemId: null }],
      ['audio_set_stem', { id: 'drums', enabled: true, volume: 0.8, offsetMs: 0, outputId: 'output-1' }],
      ['audio_set_playback_rate', { playbackRate: 0.85 }],
      ['audio_backing_volume', { volume: 1 }],
      ['audio_backing_volume', { volume: 1.5 }],
      ['audio_performance_plan', { plan: { blocks: [], durationSeconds: 8, loopStartSeconds: 4 } }],
      ['audio_performance_plan', { plan: { blocks: [] } }],
    ]);
  });

  test('set-list commands reach the core in call order, whatever the earlier one did', async () => {
    let release!: () => void;
    const bridge = new FakeBridge()
      .on('audio_setlist', () => new Promise((resolve) => (release = () => resolve(7))))
      .on('audio_claim_manual_preset', fail('native set-list current song changed'));
    const client = createAudioClient(bridge);
    const started = client.startNativeSetlist([]);
    const claimed = client.claimManualPreset('t1', 0);
    const cancelled = client.cancelNativeSetlist();
    await Promise.resolve();
    expect(bridge.names()).toEqual(['audio_setlist']);
    release();
    expect(await started).toBe(7);
    await expect(claimed).rejects.toBe('native set-list current song changed');
    await cancelled;
    expect(bridge.names()).toEqual(['audio_setlist', 'audio_claim_manual_preset', 'native_group_unbind', 'audio_cancel_setlist']);
  });

  test('a scheduled start can be cancelled once; the second cancel sends nothing', async () => {
    const bridge = new FakeBridge().on('audio_clock', () => ({ nowMs: 1000, generation: 4, outputLatencyMs: 5 }));
    const client = createAudioClient(bridge, {
      loadScheduler: async () => ({
        async scheduleStart(request) {
          const clock = await request.readClock();
          await request.start({
            deadlineMs: clock.nowMs + 50,
            generation: clock.generation,
            seconds: request.seconds,
            outputLatencyMs: 5,
          });
          return request.isCurrent();
        },
      }),
    });
    expect(await client.scheduleAudioStart(1050, () => true, 12)).toBe(true);
    await client.cancelScheduledStart();
    expect(await client.cancelScheduledStart()).toBeNull();
    expect(bridge.calls.slice(1)).toEqual([
      { name: 'audio_play_at', args: { deadlineMs: 1050, generation: 4, seconds: 12, outputLatencyMs: 5 } },
      { name: 'audio_cancel_start', args: { generation: 5 } },
    ]);
  });

  test('a picked single path becomes a list; a cancelled dialog an empty one; no dialog at all null', async () => {
    const bridge = new FakeBridge();
    const client = createAudioClient(bridge);
    bridge.picked = '/x/a.wav';
    expect(await client.pickAudioFiles()).toEqual(['/x/a.wav']);
    bridge.picked = null;
    expect(await client.pickAudioFiles()).toEqual([]);
    bridge.openFiles = fail('window operations need the desktop window');
    expect(await client.pickAudioFiles()).toBeNull();
    expect(bridge.logged).toEqual(['dialog:open: window operations need the desktop window']);
  });
});

describe('latest-run queue', () => {
  test('only the newest task reports, tasks never overlap, and busy ends with the newest', async () => {
    const queue = new LatestRunQueue();
    const results: string[] = [];
    const busy: boolean[] = [];
    const running: string[] = [];
    let active = 0;
    const task = (name: string, error?: string) => async () => {
      active += 1;
      expect(active).toBe(1);
      running.push(name);
      await new Promise((r) => setTimeout(r, 5));
      active -= 1;
      if (error) throw new Error(error);
    };
    queue.run(
      task('first'),
      (e) => results.push(`first:${e}`),
      (b) => busy.push(b),
    );
    await Promise.resolve();
    queue.run(
      task('second', 'device lost'),
      (e) => results.push(`second:${e}`),
      (b) => busy.push(b),
    );
    queue.run(
      task('third', 'device lost'),
      (e) => results.push(`third:${e}`),
      (b) => busy.push(b),
    );
    // A loaded machine may run the 5 ms timers late: wait for the queue to go idle, not for a set time.
    await vi.waitFor(() => expect(busy.at(-1)).toBe(false), { timeout: 5000 });
    // The first had started and runs to its end; the second never starts.
    expect(running).toEqual(['first', 'third']);
    expect(results).toEqual(['third:device lost']);
    expect(busy).toEqual([true, true, true, false]);
  });

  test('cancel silences what is queued or running', async () => {
    const queue = new LatestRunQueue();
    const heard: string[] = [];
    queue.run(
      () => new Promise((r) => setTimeout(r, 5)),
      (e) => heard.push(`result:${e}`),
      (b) => heard.push(`busy:${b}`),
    );
    queue.cancel();
    await new Promise((r) => setTimeout(r, 20));
    expect(heard).toEqual(['busy:true']);
  });
});
