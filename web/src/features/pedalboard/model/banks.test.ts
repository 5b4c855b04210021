import { describe, expect, it } from 'vitest';
import type { AbHostTarget } from '../../../lib/core';
import type { PresetDestination, Project } from '../../../project';
import { bankIndexOf, newPedalboardBank, pedalboardPresetIds, planBankLoad, projectBanks, stepIndex } from './banks';

const dest = (d: Partial<PresetDestination> & { id: string }): PresetDestination => ({
  name: d.id,
  enabled: true,
  kind: 'midi',
  channel: 1,
  ...d,
});
const target = (id: string, extra: Partial<AbHostTarget> = {}): AbHostTarget =>
  ({ id, name: id, active: true, ready: true, pluginsReady: true, activeSlot: 'A', midiPort: null, ...extra }) as AbHostTarget;

function project(destinations: PresetDestination[], presetsByDest: Record<string, string[]>): Project {
  return {
    presetDestinations: destinations,
    presetGroups: destinations.map((d) => ({ id: `g-${d.id}`, name: d.id, targetId: d.id })),
    presets: Object.entries(presetsByDest).flatMap(([d, ids]) =>
      ids.map((id, i) => ({ id, name: id, program: 10 + i, group: `g-${d}` })),
    ),
    effectGroups: [],
    effects: [],
    tracks: {},
    setlists: [],
  };
}

describe('bank operations', () => {
  it('banks come from the stored list, normalised, or from the older pad in groups of four', () => {
    expect(projectBanks({ pedalboardBanks: [{ id: '', name: ' ', presetIds: ['a', 5 as unknown as string] }] })).toEqual([
      { id: 'pedal-bank-1', name: 'Банк 1', presetIds: ['a', null, null, null] },
    ]);
    expect(projectBanks({ pad: ['a', 'b', 'c', 'd', 'e'] })).toEqual([
      { id: 'pedal-bank-1', name: 'Банк 1', presetIds: ['a', 'b', 'c', 'd'] },
      { id: 'pedal-bank-2', name: 'Банк 2', presetIds: ['e', null, null, null] },
    ]);
    expect(projectBanks({})).toEqual([{ id: 'pedal-bank-1', name: 'Банк 1', presetIds: [null, null, null, null] }]);
  });

  it('a new bank, bank lookup and stepping with wrap-around', () => {
    const bank = newPedalboardBank(
      2,
      ['x'],
      () => 99,
      () => 0.5,
    );
    expect(bank).toEqual({ id: 'pedal-bank-3-99-iiii', name: 'Банк 3', presetIds: ['x', null, null, null] });
    expect(bankIndexOf([bank], 'nope')).toBe(0);
    expect([stepIndex(0, -1, 3), stepIndex(2, 1, 3), stepIndex(1, 1, 3), stepIndex(4, 1, 0)]).toEqual([2, 0, 2, 0]);
  });

  it('pedalboard presets: the pad in classic mode, else every slot, each once', () => {
    const banks = [{ id: 'b', name: 'B', presetIds: ['x', null, 'y', 'x'] }];
    expect(pedalboardPresetIds({ pedalboardMode: 'classic', pad: ['p', '', 'p'], pedalboardBanks: banks })).toEqual(['p']);
    expect(pedalboardPresetIds({ pedalboardBanks: banks })).toEqual(['x', 'y']);
  });
});

describe('the bank load plan', () => {
  const rack = dest({ id: 'rack', kind: 'mixloft', mixoTargetId: 'rack-1' });

  it('two slots on one ready rack load; the key names exactly that content', () => {
    const p = project([rack], { rack: ['p1', 'p2'] });
    const plan = planBankLoad(p, { id: 'b1', name: 'B', presetIds: ['p1', null, 'p2', null] }, [target('rack-1')]);
    expect(plan).toEqual({
      id: 'b1',
      key: 'b1:0:p1:rack-1:10|2:p2:rack-1:11:unsupported=:unavailable=',
      slots: [
        { slot: 0, presetId: 'p1', targetId: 'rack-1', program: 10, ccs: [] },
        { slot: 2, presetId: 'p2', targetId: 'rack-1', program: 11, ccs: [] },
      ],
      unsupportedSlots: [],
      fallbackSlots: [],
      unavailableSlots: [],
    });
    p.presets[0].program = 50;
    expect(planBankLoad(p, { id: 'b1', name: 'B', presetIds: ['p1', null, 'p2', null] }, [target('rack-1')])?.key).not.toBe(
      plan?.key,
    );
  });

  it.each<[string, PresetDestination[], AbHostTarget[], { unsupported: number[]; fallback: number[]; unavailable: number[] }]>([
    [
      'direct MIDI plays as a fallback',
      [dest({ id: 'd', portName: 'amp', mixoBridgeTargetId: '' })],
      [target('rack-1', { midiPort: 'amp' })],
      { unsupported: [0], fallback: [0], unavailable: [] },
    ],
    [
      'a disabled destination is unavailable',
      [dest({ id: 'd', portName: 'amp', enabled: false })],
      [target('rack-1', { midiPort: 'amp' })],
      { unsupported: [0], fallback: [], unavailable: [0] },
    ],
    [
      'a rack that is not ready is unavailable',
      [dest({ id: 'd', kind: 'mixloft', mixoTargetId: 'rack-2' })],
      [target('rack-2', { ready: false })],
      { unsupported: [0], fallback: [], unavailable: [0] },
    ],
    [
      'an MK-300 never goes through a rack',
      [dest({ id: 'd', portName: 'amp', deviceProfile: 'mvave-mk300' })],
      [target('rack-1', { midiPort: 'amp' })],
      { unsupported: [0], fallback: [0], unavailable: [] },
    ],
  ])('%s', (_, destinations, targets, expected) => {
    const plan = planBankLoad(
      project(destinations, { d: ['p1'] }),
      { id: 'b', name: 'B', presetIds: ['p1', null, null, null] },
      targets,
    )!;
    expect([plan.unsupportedSlots, plan.fallbackSlots, plan.unavailableSlots]).toEqual([
      expected.unsupported,
      expected.fallback,
      expected.unavailable,
    ]);
    expect(plan.slots).toEqual([]);
  });

  it('a bridged MIDI destination loads on the rack of its port; a deleted preset is unavailable', () => {
    const p = project([dest({ id: 'd', portName: 'amp' })], { d: ['p1'] });
    const plan = planBankLoad(p, { id: 'b', name: 'B', presetIds: ['gone', 'p1', null, null] }, [
      target('rack-3', { midiPort: 'amp' }),
    ])!;
    expect(plan.slots.map((s) => [s.slot, s.targetId])).toEqual([[1, 'rack-3']]);
    expect(plan.key).toBe('b:1:p1:rack-3:10:unsupported=0:unavailable=0');
    expect(planBankLoad(p, null, [])).toBeNull();
  });
});
