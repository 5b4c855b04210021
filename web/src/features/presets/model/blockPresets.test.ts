import { describe, expect, test } from 'vitest';
import { block, sampleProject } from '../../../project/fixtures';
import type { PresetDestination, Project } from '../../../project';
import { makeBlockPresetSpec, muteInactiveDestinations, presetLeadIndex, programMessage } from './blockPresets';
import { presetRouteOf } from './routes';
import type { CompanionTarget, MidiPresetRoute } from './types';

const dest = (id: string, extra: Partial<PresetDestination>): PresetDestination => ({
  id,
  name: id,
  kind: 'midi',
  enabled: true,
  channel: 1,
  deviceProfile: 'generic',
  ...extra,
});

describe('block preset specs', () => {
  test('the preset, its modifications in override order, and a key naming all of it', () => {
    const project = sampleProject();
    project.effects.push(
      { id: 'fx2', name: 'Chorus', cc: 21, group: 'eg1' },
      { id: 'fx3', name: 'Other', cc: 22, group: 'nowhere' },
    );
    const spec = makeBlockPresetSpec(
      project,
      't1',
      block('b1', { presetId: 'p2', overrides: { fx2: false, fx3: true, fx1: true } }),
    );
    expect(spec.route).toEqual(presetRouteOf(project.presetDestinations[0]));
    expect(spec.program).toBe(2);
    expect(spec.ccs).toEqual([
      [21, 0],
      [20, 127],
    ]);
    expect(spec.key).toBe('t1:b1:midi:Port A:0:generic:2:[[21,0],[20,127]]');
    const none = makeBlockPresetSpec(project, 't1', block('b9'));
    expect([none.route, none.program, none.key]).toEqual([null, null, 't1:b9:-:-:[]']);
    project.presetDestinations[0].enabled = false;
    expect(makeBlockPresetSpec(project, 't1', block('b1', { presetId: 'p1' })).route).toBeNull();
  });

  test('the program message: a program change, or SysEx for an MK-300', () => {
    const route: MidiPresetRoute = { kind: 'midi', portName: 'P', channel: 4, destinationName: 'd' };
    expect(programMessage(route, 12)).toEqual({ kind: 'pc', channel: 4, program: 11 });
    expect(programMessage({ ...route, deviceProfile: 'mvave-mk300' }, 150)).toMatchObject({ kind: 'sysex' });
  });
});

describe('silencing the other receivers', () => {
  const project: Project = {
    ...sampleProject(),
    presetDestinations: [
      dest('active', { portName: 'A', muteProgram: 9 }),
      dest('b', { portName: 'B', muteProgram: 5 }),
      dest('b-again', { portName: 'B', muteProgram: 6 }),
      dest('mk', { portName: 'M', deviceProfile: 'mvave-mk300', muteProgram: 150 }),
      dest('bridged', { portName: 'R', muteProgram: 3 }),
      dest('off', { portName: 'O', muteProgram: 3, enabled: false }),
      dest('no-silent', { portName: 'N' }),
      dest('too-high', { portName: 'H', muteProgram: 150 }),
      dest('fraction', { portName: 'F', muteProgram: 2.5 }),
    ],
  };
  const targets: CompanionTarget[] = [
    { id: 'rack-1', name: 'r', active: true, ready: true, pluginsReady: true, activeSlot: 'A', midiPort: 'R' },
  ];
  const active = presetRouteOf(project.presetDestinations[0]);

  test('each other MIDI receiver once, the last destination of a key winning; MK-300 by SysEx', () => {
    const batches = muteInactiveDestinations(project, active, true, targets);
    expect(batches.map((b) => b.portName)).toEqual(['B', 'M']);
    expect(batches[0].messages).toEqual([{ kind: 'pc', channel: 0, program: 5 }]);
    expect(batches[1].messages[0]).toMatchObject({ kind: 'sysex' });
    expect((batches[1].messages[0] as { data: number[] }).data).toHaveLength(21);
  });

  test('nothing with the flag off or without an active route', () => {
    expect(muteInactiveDestinations(project, active, false, targets)).toEqual([]);
    expect(muteInactiveDestinations(project, null, true, targets)).toEqual([]);
  });
});

describe('which block to prepare', () => {
  const starts = [0, 10, 20, 30];
  const blocks = [{}, { presetLeadSec: 4 }, { presetLeadSec: 12 }, {}];
  test.each([
    ['no lead reached', 5, 0, 1, false, 0],
    ['within the lead of the next block', 6, 0, 1, false, 1],
    ['a lead of 12 s counts as 10', 10, 1, 1, false, 2],
    ['at rate 0.5 a lead of 4 s is 2 song seconds', 7.9, 0, 0.5, false, 0],
    ['at rate 0.5 a lead of 4 s is 2 song seconds (reached)', 8, 0, 0.5, false, 1],
    ['loop: the last block prepares the first near the end', 39.999, 3, 1, true, 0],
    ['no loop: the last block stays', 39.999, 3, 1, false, 3],
  ])('%s', (_, position, current, rate, loop, expected) => {
    const withLead = loop ? [{ presetLeadSec: 0 }, ...blocks.slice(1)] : blocks;
    expect(presetLeadIndex(withLead, starts, 40, position, current, rate, loop)).toBe(expected);
  });
});
