import { describe, expect, test } from 'vitest';
import { sampleProject } from '../../../project/fixtures';
import type { PresetDestination, Project } from '../../../project';
import { displayedToStoredProgram, presetDisplayNumber, presetProgramRange, storedToDisplayedProgram } from './numbering';
import {
  destinationLabel,
  effectsForPreset,
  findReadyMixloftTarget,
  isBridgedToMixloft,
  presetDestinationOf,
  presetRouteOf,
  routeKey,
  routeThroughMixloft,
} from './routes';
import type { BlockPresetSpec, CompanionTarget } from './types';

const midi = (extra: Partial<PresetDestination> = {}): PresetDestination => ({
  id: 'm',
  name: 'Floor',
  kind: 'midi',
  enabled: true,
  portName: 'Port A',
  channel: 3,
  deviceProfile: 'generic',
  ...extra,
});
const rack = (id: string, extra: Partial<CompanionTarget> = {}): CompanionTarget => ({
  id,
  name: id,
  active: true,
  ready: true,
  pluginsReady: true,
  activeSlot: 'A',
  midiPort: null,
  ...extra,
});

describe('program numbering', () => {
  const base0 = midi({ pcDisplayBase: 0 });
  const mk300 = midi({ deviceProfile: 'mvave-mk300', pcDisplayBase: 0 });
  test.each([
    [
      'from 1',
      midi(),
      [1, 128],
      [
        [1, 1],
        [128, 128],
        [0, 1],
        [300, 128],
      ],
      [
        [1, 1],
        [0, 1],
        [129, 128],
      ],
    ],
    [
      'from 0',
      base0,
      [0, 127],
      [
        [1, 0],
        [128, 127],
      ],
      [
        [0, 1],
        [127, 128],
        [-5, 1],
      ],
    ],
    [
      'MK-300 (always from 1, to 160)',
      mk300,
      [1, 160],
      [
        [160, 160],
        [0, 1],
      ],
      [
        [160, 160],
        [161, 160],
      ],
    ],
  ] as const)('%s', (_, destination, range, shown, typed) => {
    expect(presetProgramRange(destination)).toEqual(range);
    for (const [stored, displayed] of shown) expect(storedToDisplayedProgram(stored, destination)).toBe(displayed);
    for (const [displayed, stored] of typed) expect(displayedToStoredProgram(displayed, destination)).toBe(stored);
  });

  test('a preset shows its number on its own destination', () => {
    const project = sampleProject();
    project.presetDestinations[0].pcDisplayBase = 0;
    expect(presetDisplayNumber(project, project.presets[1])).toBe(1);
  });
});

describe('destinations and routes', () => {
  test('the group tree names the destination; a cycle stops at the last group reached', () => {
    const project: Project = {
      ...sampleProject(),
      presetDestinations: [midi({ id: 'd1' }), midi({ id: 'd2', portName: 'Port B' })],
      presetGroups: [
        { id: 'top', name: 'Top', targetId: 'd1' },
        { id: 'child', name: 'Child', targetId: 'd2', parentId: 'top' },
        { id: 'orphan', name: 'Orphan', targetId: 'd2', parentId: 'gone' },
        { id: 'A', name: 'A', targetId: 'd1', parentId: 'B' },
        { id: 'B', name: 'B', targetId: 'd2', parentId: 'A' },
      ],
    };
    const at = (group: string) => presetDestinationOf(project, { id: 'p', name: 'p', program: 1, group })?.id ?? null;
    expect([at('child'), at('orphan'), at('A'), at('nowhere')]).toEqual(['d1', 'd2', 'd2', null]);
  });

  test('modifications belong to a preset when they share its destination', () => {
    const project = sampleProject();
    expect(effectsForPreset(project, project.presets[0]).map((e) => e.id)).toEqual(['fx1']);
    project.effectGroups[0].targetId = 'elsewhere';
    expect(effectsForPreset(project, project.presets[0])).toEqual([]);
  });

  test('routes and their keys', () => {
    expect(presetRouteOf(midi({ channel: 3 }))).toEqual({
      kind: 'midi',
      portName: 'Port A',
      channel: 2,
      deviceProfile: 'generic',
      destinationName: 'Floor',
    });
    expect(routeKey(presetRouteOf(midi({ deviceProfile: undefined, channel: 99 })))).toBe('midi:Port A:15:generic');
    expect(routeKey(presetRouteOf(midi({ deviceProfile: 'quad-cortex' })))).toBe('midi:Port A:2:quad-cortex');
    expect(presetRouteOf(midi({ portName: '' }))).toBeNull();
    expect(presetRouteOf(midi({ enabled: false }))).toBeNull();
    const companion: PresetDestination = { id: 'x', name: 'Rig', kind: 'mixloft', enabled: true, mixoTargetId: '' };
    expect(presetRouteOf(companion)).toEqual({ kind: 'mixloft', targetId: 'default', destinationName: 'Rig' });
    expect(routeKey(presetRouteOf(companion))).toBe('mixloft:default');
    expect(routeKey(null)).toBe('-');
  });

  test('labels', () => {
    expect(destinationLabel(midi({ portName: ' Port A ', channel: 3 }))).toBe('MIDI · Port A · CH 3');
    expect(destinationLabel(midi({ mixoBridgeTargetId: 'rack-2', name: ' ' }))).toBe('rack-2');
    expect(destinationLabel({ id: 'x', name: '', kind: 'mixloft', enabled: true })).toBe('rack-1');
    expect(destinationLabel(null)).toBe('');
  });

  test('ready racks are found by id ("default" is rack-1) or else by port', () => {
    const targets = [
      rack('rack-1', { ready: false, midiPort: 'Port A' }),
      rack('rack-2', { midiPort: 'Port A' }),
      rack('rack-3', { midiPort: 'Port A' }),
    ];
    expect(findReadyMixloftTarget(targets, { targetId: 'default' })).toBeNull();
    expect(findReadyMixloftTarget(targets, { targetId: 'rack-3', portName: 'Port A' })?.id).toBe('rack-3');
    expect(findReadyMixloftTarget(targets, { portName: 'Port A' })?.id).toBe('rack-2');
    expect(isBridgedToMixloft(midi(), targets)).toBe(true);
    expect(isBridgedToMixloft(midi({ mixoBridgeTargetId: '' }), targets)).toBe(false);
    expect(isBridgedToMixloft(midi({ deviceProfile: 'mvave-mk300' }), targets)).toBe(false);
  });

  const spec = (route: BlockPresetSpec['route']): BlockPresetSpec => ({ route, program: 5, ccs: [], key: 'k' });
  const companionRoute = (targetId: string, destinationName = 'Rig') => ({ kind: 'mixloft' as const, targetId, destinationName });

  test.each([
    [
      '"default" resolves to the ready rack-1',
      spec(companionRoute('default')),
      [rack('rack-1')],
      companionRoute('rack-1'),
      'k:via:mixloft:rack-1',
      false,
    ],
    [
      '"default" stays while rack-1 is not ready',
      spec(companionRoute('default')),
      [rack('rack-1', { ready: false })],
      companionRoute('default'),
      'k',
      false,
    ],
    ['a named ready rack stays as it is', spec(companionRoute('rack-2')), [rack('rack-2')], companionRoute('rack-2'), 'k', false],
    [
      'a MIDI port served by a ready rack goes to it',
      spec(presetRouteOf(midi())),
      [rack('rack-2', { midiPort: 'Port A' })],
      companionRoute('rack-2', 'Floor'),
      'k:via:mixloft:rack-2',
      true,
    ],
    [
      'direct MIDI is never redirected',
      spec(presetRouteOf(midi({ mixoBridgeTargetId: '' }))),
      [rack('rack-2', { midiPort: 'Port A' })],
      presetRouteOf(midi({ mixoBridgeTargetId: '' })),
      'k',
      false,
    ],
    [
      'nor is an MK-300',
      spec(presetRouteOf(midi({ deviceProfile: 'mvave-mk300' }))),
      [rack('rack-2', { midiPort: 'Port A' })],
      presetRouteOf(midi({ deviceProfile: 'mvave-mk300' })),
      'k',
      false,
    ],
    ['with the companion off every route stays', spec(presetRouteOf(midi())), [], presetRouteOf(midi()), 'k', false],
  ])('%s', (_, input, targets, route, key, silenced) => {
    const out = routeThroughMixloft(input, targets);
    expect(out.route).toEqual(route);
    expect(out.key).toBe(key);
    expect(out.silenceRoute).toEqual(silenced ? input.route : undefined);
  });
});
