import { describe, expect, test } from 'vitest';
import { block, sampleProject } from '../../../project/fixtures';
import type { AudioStem } from '../../../project';
import { blockModsForPreset, stemSilenceInBlock } from './blockDetails';

const stem = (id: string, extra: Partial<AudioStem> = {}): AudioStem => ({
  id,
  name: id,
  fileName: id,
  enabled: true,
  volume: 1,
  ...extra,
});

describe('block details', () => {
  test.each([
    ['plays', [stem('a'), stem('b')], [], null],
    ['muted in the block', [stem('a'), stem('b')], ['a'], 'mutedInBlock'],
    ['silenced by the other stem’s solo', [stem('a'), stem('b', { solo: true })], [], 'mutedBySolo'],
    ['its own solo keeps it playing', [stem('a', { solo: true }), stem('b', { solo: true })], [], null],
    [
      'the mixer’s switch comes before the solo and the block',
      [stem('a', { enabled: false }), stem('b', { solo: true })],
      ['a'],
      'mutedGlobally',
    ],
    ['the solo comes before the block', [stem('a'), stem('b', { solo: true })], ['a'], 'mutedBySolo'],
  ])('stem a: %s', (_name, stems, muted, expected) => {
    expect(stemSilenceInBlock(stems[0], block('b1', { mutedStemIds: muted }), stems)).toBe(expected);
  });

  test('only modifications that go where the preset goes are the block’s chips', () => {
    const project = sampleProject();
    project.presetDestinations.push({ id: 'd2', name: 'Rack', kind: 'mixloft', enabled: true });
    project.effectGroups.push({ id: 'eg2', name: 'Rack mods', targetId: 'd2' });
    project.effects.push({ id: 'fx2', name: 'Chorus', cc: 21, group: 'eg2' }, { id: 'fx3', name: 'Wah', cc: 22, group: 'eg1' });
    const b = block('b1', { presetId: 'p1', overrides: { fx3: false, fx2: true, fx1: true, gone: true } });
    expect(blockModsForPreset(project, b).map((m) => [m.effect.id, m.on])).toEqual([
      ['fx1', true],
      ['fx3', false],
    ]);
    expect(blockModsForPreset(project, { ...b, presetId: null })).toEqual([]);
  });
});
