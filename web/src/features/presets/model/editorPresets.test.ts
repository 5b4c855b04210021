import { describe, expect, test } from 'vitest';
import { sampleProject } from '../../../project/fixtures';
import { createEditorPresets, enabledMidiPorts } from './editorPresets';
import type { PresetTransport } from './types';

describe('editor presets', () => {
  const failing: PresetTransport = {
    sendProgram: async () => {},
    sendBlock: () => Promise.reject('MIDI port not connected: Port A'),
    prepareBlock: () => Promise.reject('Mixloft is not running'),
    activatePreparedPreset: async () => false,
  };

  test('MIDI-script songs are left alone; failures become the frame problem', async () => {
    const project = sampleProject();
    const problems: string[] = [];
    const editor = createEditorPresets(failing, {
      project: () => project,
      context: () => ({ muteInactive: false, targets: [] }),
      showProblem: (text) => problems.push(text),
      syncPorts: async () => [],
    });
    const song = project.tracks.t1;
    const script = { ...song, presetControlMode: 'midi-script' as const };
    editor.presets.sendNow(script, script.blocks[0]);
    expect(await editor.presets.activate(script, script.blocks[0])).toBe(true);
    await editor.controller.operationTail;
    expect(problems).toEqual([]);

    editor.presets.sendNow(song, song.blocks[0]);
    await editor.controller.operationTail;
    expect(await editor.presets.activate(song, song.blocks[1])).toBe(false);
    expect(problems).toEqual(['MIDI port not connected: Port A', 'Mixloft is not running']);
  });

  test('the ports of the enabled MIDI destinations, once each', () => {
    const project = sampleProject();
    project.presetDestinations.push(
      { ...project.presetDestinations[0], id: 'd2' },
      { ...project.presetDestinations[0], id: 'd3', portName: 'Port B', enabled: false },
      { id: 'd4', name: 'Rig', kind: 'mixloft', enabled: true, mixoTargetId: 'default' },
    );
    expect(enabledMidiPorts(project)).toEqual(['Port A']);
  });
});
