import { describe, expect, test, vi } from 'vitest';
import type { Block, Project, Track } from '../../../project';
import type { AudioClient } from '../../playback';
import { createStagePresetTimeline } from './presetTimelineLink';

const project: Project = {
  presetDestinations: [
    { id: 'A', name: 'A', enabled: true, kind: 'midi', portName: 'PA', channel: 1 },
    { id: 'R', name: 'R', enabled: true, kind: 'mixloft', mixoTargetId: 'rack-1' },
  ],
  presetGroups: [
    { id: 'gA', name: '', targetId: 'A' },
    { id: 'gR', name: '', targetId: 'R' },
  ],
  presets: [
    { id: 'a', name: '', program: 2, group: 'gA' },
    { id: 'r', name: '', program: 3, group: 'gR' },
  ],
  effectGroups: [],
  effects: [],
  tracks: {},
  setlists: [],
};
const block = (id: string, presetId: string | null): Block => ({
  id,
  name: id,
  bars: 2,
  bpm: 120,
  sig: [4, 4],
  presetId,
  overrides: {},
});
const song = (presets: (string | null)[], mode: Track['presetControlMode'] = 'automatic', id = 's'): Track => ({
  id,
  title: id,
  hasBacking: false,
  presetControlMode: mode,
  blocks: presets.map((p, i) => block(`b${i}`, p)),
});

function setup({ activeRouteKey = null as string | null, position = 0, audioReady = true, fails = false } = {}) {
  const invokeNative = vi.fn(async () => {
    if (fails) throw 'invalid preset timeline position';
    return null;
  });
  const client = { hasNativeCore: true, invokeNative } as unknown as AudioClient;
  const report = vi.fn();
  const timeline = createStagePresetTimeline({
    client,
    project: () => project,
    context: () => ({ muteInactive: false, targets: [] }),
    companionAudioReady: () => audioReady,
    controller: () => ({ activeRouteKey, operationTail: Promise.resolve() }),
    position: () => position,
    report,
  });
  const replays = () => invokeNative.mock.calls.map((c) => (c as unknown[])[1] as { blocks: unknown[]; replayCurrent: boolean });
  return { timeline, invokeNative, report, replays };
}

describe('the preset timeline on stage', () => {
  test.each<[string, Parameters<typeof setup>[0], boolean]>([
    ['nothing applied yet: the current block is replayed', {}, true],
    ['the controller already applied the current block', { activeRouteKey: 'midi:PA:0:generic' }, false],
    ['another receiver is active', { activeRouteKey: 'midi:PB:0:generic' }, true],
    ['at the second block or later', { activeRouteKey: 'midi:PA:0:generic', position: 4 }, true],
  ])('%s: replayCurrent %s', async (_name, options, replay) => {
    const { timeline, replays } = setup(options);
    expect(await timeline.scheduleTimeline(song(['a', 'a']), null)).toBe(true);
    expect(replays().map((r) => r.replayCurrent)).toEqual([replay]);
    expect(timeline.inCharge('s')).toBe(true);
  });

  test('a re-schedule of the same song replays; a range drops blocks at or after its end', async () => {
    const { timeline, replays } = setup({ activeRouteKey: 'midi:PA:0:generic' });
    await timeline.scheduleTimeline(song(['a', 'a', null]), null);
    await timeline.scheduleTimeline(song(['a', 'a', null]), { start: 0, end: 8 });
    expect(replays().map((r) => [r.blocks.length, r.replayCurrent])).toEqual([
      [3, false],
      [2, true],
    ]);
  });

  test('a rack without audio keeps the presets in the front end; a refusal is reported', async () => {
    const waiting = setup({ audioReady: false });
    expect(await waiting.timeline.scheduleTimeline(song(['a', 'r']), null)).toBe(false);
    expect(waiting.invokeNative).not.toHaveBeenCalled();

    const refused = setup({ fails: true });
    expect(await refused.timeline.scheduleTimeline(song(['a']), null)).toBe(false);
    expect(refused.report).toHaveBeenCalledWith('MIDI: invalid preset timeline position');
    expect(refused.timeline.inCharge('s')).toBe(false);
  });

  test('a song of another mode or without presets cancels what the one before scheduled, and only then', async () => {
    const { timeline, replays } = setup();
    await timeline.scheduleTimeline(song(['a'], 'midi-script', 'x'), null);
    await timeline.scheduleTimeline(song([null, null]), null);
    expect(replays()).toEqual([]);
    await timeline.scheduleTimeline(song(['a']), null);
    await timeline.scheduleTimeline(song(['a'], 'pedalboard', 'y'), null);
    await timeline.scheduleTimeline(song(['a']), null);
    await timeline.scheduleTimeline(song([null]), null);
    expect(replays().map((r) => r.blocks.length)).toEqual([1, 0, 1, 0]);
    expect(timeline.inCharge('s')).toBe(false);
  });
});
