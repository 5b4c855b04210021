import { act, renderHook } from '@testing-library/react';
import { describe, expect, test } from 'vitest';
import { sampleProject } from '../../../project/fixtures';
import type { Project, Track } from '../../../project';
import type { PresetTransport } from './types';
import { usePresetLinks, type PresetLinksOptions } from './usePresetLinks';

function recorder() {
  const sent: string[] = [];
  const transport: PresetTransport = {
    sendProgram: async () => {},
    sendBlock: async (route, program, ccs) => void sent.push(`${route.kind} ${program} ${JSON.stringify(ccs)}`),
    prepareBlock: async () => false,
    activatePreparedPreset: async () => false,
  };
  return { sent, transport };
}

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe('editor preset links', () => {
  test('a chosen block is sent once, again when what it sends changes or the companion came back, not after the stage', async () => {
    const { sent, transport } = recorder();
    const synced: string[][] = [];
    let project: Project = sampleProject();
    const track = (): Track => project.tracks.t1;
    const props = (blockIndex: number | null, recovery = 0): PresetLinksOptions => ({
      project,
      context: { muteInactive: false, targets: [] },
      selected: blockIndex === null ? null : { track: track(), block: track().blocks[blockIndex] },
      recovery,
      showProblem: () => {},
      transport,
      syncPorts: async (names) => {
        synced.push([...names]);
        return names.map((portName) => ({ portName, connected: true, error: null }));
      },
    });
    const hook = renderHook((p: PresetLinksOptions) => usePresetLinks(p), { initialProps: props(0) });
    await flush();
    expect(sent).toEqual([]);
    expect(synced).toEqual([['Port A']]);
    expect(hook.result.current.connected).toBe(1);

    hook.rerender(props(1));
    await flush();
    expect(sent).toEqual(['midi 2 []']);

    // The transport selected block 0 and sent it itself.
    hook.result.current.presets.sendNow(track(), track().blocks[0]);
    hook.rerender(props(0));
    await flush();
    expect(sent).toEqual(['midi 2 []', 'midi 1 [[20,127]]']);

    project = { ...project, presets: project.presets.map((p) => (p.id === 'p1' ? { ...p, program: 7 } : p)) };
    hook.rerender(props(0));
    await flush();
    hook.rerender(props(0, 1));
    await flush();
    hook.rerender(props(null, 1));
    hook.rerender(props(0, 1));
    await flush();
    expect(sent.slice(2)).toEqual(['midi 7 [[20,127]]', 'midi 7 [[20,127]]']);

    // An audition goes out on the same controller.
    await act(() => hook.result.current.audition(project.presets[1], [[20, 0]]));
    expect(sent.at(-1)).toBe('midi 2 [[20,0]]');
  });
});
