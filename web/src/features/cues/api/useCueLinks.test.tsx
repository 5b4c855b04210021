import { act, renderHook } from '@testing-library/react';
import { expect, test, vi } from 'vitest';
import type { Project, Track } from '../../../project';
import type { AudioClient } from '../../playback';
import { useCueLinks, type CueLinksInputs } from './useCueLinks';

const project: Project = {
  presetDestinations: [{ id: 'A', name: 'A', enabled: true, kind: 'midi', portName: 'PA', channel: 1 }],
  presetGroups: [{ id: 'g', name: '', targetId: 'A' }],
  presets: [{ id: 'p', name: '', program: 1, group: 'g' }],
  effectGroups: [],
  effects: [],
  tracks: {},
  setlists: [],
};
const song: Track = {
  id: 's',
  title: '',
  hasBacking: false,
  blocks: [{ id: 'b', name: '', bars: 1, bpm: 120, sig: [4, 4], presetId: 'p', overrides: {} }],
  presetControlMode: 'automatic',
};

test('closing the perform view ends the timelines it handed to the engine', async () => {
  const invokeNative = vi.fn(async () => null);
  const client = { hasNativeCore: true, invokeNative } as unknown as AudioClient;
  const inputs: CueLinksInputs = {
    project,
    presetContext: { muteInactive: false, targets: [] },
    companionAudioReady: false,
    performOpen: true,
  };
  const { result, rerender } = renderHook((props: CueLinksInputs) => useCueLinks(props, client), { initialProps: inputs });
  await act(async () => {
    await result.current.stagePresets.scheduleTimeline(song, null);
  });
  invokeNative.mockClear();
  rerender({ ...inputs, performOpen: false });
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
  expect(invokeNative.mock.calls).toEqual([
    ['audio_schedule_midi_timeline', { cues: [] }],
    ['audio_schedule_preset_timeline', { blocks: [], replayCurrent: false }],
  ]);
});
