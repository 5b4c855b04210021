import { describe, expect, test } from 'vitest';
import { block, track } from '../../../project/fixtures';
import type { Track } from '../../../project';
import { createAudioClient } from '../api/audioClient';
import { idlePorts } from '../testing/idlePorts';
import { FakeBridge } from '../testing/fakeBridge';
import { EditorTransport } from './editorTransport';

// Blocks at 0 (120 bpm), 10 (120 bpm) and 20 s (90 bpm, 3/4) of a 30 s click-only song.
const song = (extra: Partial<Track> = {}) =>
  track('t1', {
    audioDurSec: 30,
    blocks: [block('b1', { startSec: 0 }), block('b2', { startSec: 10 }), block('b3', { startSec: 20, bpm: 90, sig: [3, 4] })],
    ...extra,
  });

function rig(current: Track = song(), { returnToStart = true } = {}) {
  const bridge = new FakeBridge();
  let position = 0;
  bridge.on('audio_status', () => ({ position, playing: true, error: null }));
  let release: ((d: number | null) => void) | null = null;
  let holdLoads = false;
  const selected: string[] = [];
  const problems: string[] = [];
  const transport = new EditorTransport({
    client: createAudioClient(bridge),
    loader: {
      loadTrackAudio: () => (holdLoads ? new Promise((r) => (release = r)) : Promise.resolve(30)),
      isLoadedFor: () => true,
      forget: () => {},
    },
    presets: idlePorts().presets,
    cues: idlePorts().cues,
    track: () => current,
    outputs: () => [{ id: 'output-1' }],
    audioAvailable: () => true,
    returnToStart: () => returnToStart,
    performOpen: () => false,
    selectedBlockId: () => selected.at(-1) ?? null,
    selectBlock: (id) => selected.push(id),
    mixFailed: () => problems.push('mix'),
    showProblem: (t) => problems.push(t),
  });
  return {
    bridge,
    transport,
    selected,
    problems,
    setEngine: (p: number) => (position = p),
    holdLoads: () => (holdLoads = true),
    releaseLoad: (d: number | null) => release?.(d),
    since: (n: number) => bridge.calls.slice(n).map((c) => c.name),
  };
}

describe('editor transport', () => {
  test('play sends offset, loop plan, seek, click and play in order and lands playing', async () => {
    const r = rig(song({ offsetMs: 40 }));
    await r.transport.playFrom(12);
    expect(r.bridge.names()).toEqual([
      'audio_set_offset',
      'audio_performance_plan',
      'audio_seek',
      'metro_set',
      'metro_enabled',
      'audio_play',
    ]);
    expect(r.bridge.argsOf('audio_set_offset')).toEqual([{ ms: 40 }]);
    expect(r.bridge.argsOf('audio_seek')).toEqual([{ seconds: 12 }]);
    expect(r.transport.getState()).toMatchObject({ playing: true, starting: false, position: 12 });
    expect(r.selected).toEqual(['b2']);
  });

  test('stop while a play is still loading: the play sends nothing more and the playhead ends at 0', async () => {
    const r = rig();
    r.holdLoads();
    const playing = r.transport.playFrom(12);
    await Promise.resolve();
    const stopped = r.transport.stop();
    r.releaseLoad(30);
    await Promise.all([playing, stopped]);
    expect(r.bridge.names()).not.toContain('audio_play');
    expect(r.bridge.names()).not.toContain('audio_set_offset');
    expect(r.transport.getState()).toMatchObject({ playing: false, starting: false, position: 0 });
  });

  test('block repeat loops the block at the playhead; seeking out of it drops the loop in the engine too', async () => {
    const r = rig();
    await r.transport.seekTo(12);
    await r.transport.toggleBlockRepeat();
    expect(r.transport.getState().loopRange).toEqual({ start: 10, end: 20 });
    expect(r.bridge.argsOf('audio_performance_plan').at(-1)).toEqual({
      plan: { blocks: [], durationSeconds: 20, loopStartSeconds: 10 },
    });
    await r.transport.seekTo(15);
    expect(r.transport.getState().loopRange).not.toBeNull();
    await r.transport.seekTo(25);
    expect(r.transport.getState().loopRange).toBeNull();
    expect(r.bridge.argsOf('audio_performance_plan').at(-1)).toEqual({ plan: { blocks: [] } });
  });

  test('a tempo change at a block boundary re-sets the click; equal tempo and signature do not', async () => {
    const r = rig();
    await r.transport.playFrom(0);
    for (const p of [5, 10.5, 20.5]) {
      r.setEngine(p);
      await r.transport.follow();
    }
    expect(r.bridge.argsOf('metro_set')).toEqual([
      { bpm: 120, beats: 4, phaseSeconds: 0 },
      { bpm: 90, beats: 3, phaseSeconds: 20 },
    ]);
    expect(r.transport.getState().position).toBe(20.5);
  });

  test.each([
    ['song repeat seeks back without pausing', true, 'audio_seek', true],
    ['no repeat pauses and returns to where play started', false, 'audio_pause', false],
  ])('at the end: %s', async (_name, loop, last, playing) => {
    const r = rig(song({ loop }));
    await r.transport.playFrom(12);
    const n = r.bridge.calls.length;
    r.setEngine(29.99);
    await r.transport.follow();
    const names = r.since(n);
    expect(names).toContain(last);
    expect(names.includes('audio_pause')).toBe(!loop);
    expect(r.transport.getState().playing).toBe(playing);
    expect(r.transport.getState().position).toBe(loop ? 0 : 12);
  });

  test('an engine error while playing stops the transport at the next read', async () => {
    const r = rig();
    await r.transport.playFrom(0);
    r.bridge.on('audio_status', () => ({ position: 3, playing: false, error: 'device lost' }));
    await r.transport.follow();
    expect(r.transport.getState().playing).toBe(false);
    expect(r.since(0).slice(-2)).toEqual(['audio_pause', 'metro_enabled']);
  });
});
