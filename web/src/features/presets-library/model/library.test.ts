import { describe, expect, it } from 'vitest';
import type { Effect, PresetDestination, PresetGroup } from '../../../project';
import {
  deleteEffectGroup,
  destinationChoiceLabel,
  groupPath,
  initialCollapse,
  reorderGroups,
  rootDestinationChoices,
  withNewGroups,
} from './library';
import { initialExpanded, pickerTree } from './picker';

const g = (id: string, parentId?: string): PresetGroup => ({
  id,
  name: id.toUpperCase(),
  targetId: 'd1',
  ...(parentId ? { parentId } : {}),
});

// a ─ a1 ─ a1x
//   └ a2
// b ─ b1
// c
const TREE = [g('a'), g('a1', 'a'), g('b'), g('a1x', 'a1'), g('b1', 'b'), g('a2', 'a'), g('c')];
const ids = (list: readonly PresetGroup[]) => list.map((x) => x.id);

describe('reordering groups among siblings', () => {
  it.each([
    ['a root onto another root', 'c', 'a', ['c', 'a1', 'a', 'a1x', 'b1', 'a2', 'b']],
    ['a root onto a nested group stands for its root ancestor', 'c', 'b1', ['a', 'a1', 'c', 'a1x', 'b1', 'a2', 'b']],
    ['a child onto its sibling', 'a2', 'a1', ['a', 'a2', 'b', 'a1x', 'b1', 'a1', 'c']],
    ["a child onto its sibling's descendant", 'a2', 'a1x', ['a', 'a2', 'b', 'a1x', 'b1', 'a1', 'c']],
  ])('%s', (_, dragged, target, expected) => {
    expect(ids(reorderGroups(TREE, dragged, target))).toEqual(expected);
  });

  it.each([
    ['a child onto a root of another branch', 'a1', 'b'],
    ['a child onto a nested group of another branch', 'a1', 'b1'],
    ['a group onto itself', 'b', 'b'],
    ['a group onto its own child', 'a', 'a1'],
    ['an unknown group', 'zz', 'a'],
  ])('%s changes nothing', (_, dragged, target) => {
    expect(ids(reorderGroups(TREE, dragged, target))).toEqual(ids(TREE));
  });

  it('a group whose parent is missing counts as a root', () => {
    const list = [g('a'), g('orphan', 'gone'), g('b')];
    expect(ids(reorderGroups(list, 'orphan', 'a'))).toEqual(['orphan', 'a', 'b']);
  });
});

describe('group tree helpers', () => {
  it('paths stop at a missing or repeated group', () => {
    const loop = [g('x', 'y'), g('y', 'x')];
    expect(groupPath(TREE, 'a1x')).toBe('A › A1 › A1X');
    expect(groupPath([g('k', 'gone')], 'k')).toBe('K');
    expect(groupPath(loop, 'x')).toBe('Y › X');
  });

  it('the first root starts open; groups added later get the rule alone', () => {
    const flags = initialCollapse(TREE);
    expect(Object.entries(flags).filter(([, collapsed]) => !collapsed)).toEqual([['a', false]]);
    const grown = withNewGroups({ ...flags, a: true }, [...TREE, g('d'), g('d1', 'd')]);
    expect([grown.a, grown.d, grown.d1]).toEqual([true, false, true]);
  });

  it('deleting an effect group moves its mods, or removes them with the last group', () => {
    const groups = [g('a'), g('a1', 'a'), g('b')];
    const fx = (id: string, group: string): Effect => ({ id, name: id, cc: 1, group });
    const effects = [fx('f1', 'a1'), fx('f2', 'b')];
    expect(deleteEffectGroup(groups, effects, 'a')).toEqual({ effectGroups: [g('b')], effects: [fx('f1', 'b'), fx('f2', 'b')] });
    expect(deleteEffectGroup([g('b')], effects, 'b')).toEqual({ effectGroups: [], effects: [fx('f1', 'a1')] });
  });

  it('a root group on a companion destination lists it first with the legacy label', () => {
    const dest = (d: Partial<PresetDestination> & { id: string }): PresetDestination => ({
      name: '',
      enabled: true,
      kind: 'midi',
      ...d,
    });
    const list = [
      dest({ id: 'm1', name: 'Amp', mixoBridgeTargetId: 'rack-2' }),
      dest({ id: 'x', kind: 'mixloft', mixoTargetId: 'rack-2', name: 'Rack two' }),
      dest({ id: 'm2', portName: 'port 2' }),
    ];
    const texts = { legacyMixoDestination: 'старое прямое назначение', viaMixloft: 'через' };
    expect(rootDestinationChoices(list, 'x').map((d) => destinationChoiceLabel(d, list, texts))).toEqual([
      'Rack two — старое прямое назначение',
      'Amp — через Rack two',
      'port 2',
    ]);
    expect(ids(rootDestinationChoices(list, 'm1') as unknown as PresetGroup[])).toEqual(['m1', 'm2']);
  });
});

describe('the picker', () => {
  const presets = Array.from({ length: 128 }, (_, i) => ({
    id: `p${i + 1}`,
    name: `Sound ${i + 1}`,
    program: i + 1,
    group: i < 64 ? 'a1x' : 'b',
  }));
  const shown = (base: 0 | 1) => (p: { program: number }) => p.program - (base === 0 ? 1 : 0);
  const listed = (search: string, base: 0 | 1 = 1) =>
    pickerTree(TREE, presets, search, shown(base)).flatMap(function walk(n): string[] {
      return [...n.items.map((p) => String(shown(base)(p))), ...n.children.flatMap(walk)];
    });

  it('searches pc and the displayed number', () => {
    const expected = [
      '1',
      '10',
      '11',
      '12',
      '13',
      '14',
      '15',
      '16',
      '17',
      '18',
      '19',
      ...Array.from({ length: 29 }, (_, i) => String(100 + i)),
    ];
    expect(listed('  PC1 ').sort()).toEqual(expected.sort());
    expect(listed('pc0', 0)).toEqual(['0']);
    expect(listed('pc127', 0)).toEqual(['127']);
  });

  it('counts descendants and hides roots left without matches', () => {
    const tree = pickerTree(TREE, presets, 'sound 1', shown(1));
    expect(tree.map((n) => [n.group.id, n.count])).toEqual([
      ['a', 11],
      ['b', 29],
    ]);
    expect(pickerTree(TREE, presets, 'nothing', shown(1))).toEqual([]);
  });

  it("opens the current preset's group and its ancestors, else the first root", () => {
    expect([...initialExpanded(TREE, presets, 'p3')].sort()).toEqual(['a', 'a1', 'a1x']);
    expect([...initialExpanded(TREE, presets, null)]).toEqual(['a']);
  });
});
