import { describe, expect, test, vi } from 'vitest';
import type { AbHostResponse, AbHostTarget } from '../../../lib/core';
import type { PresetDestination } from '../../../project';
import { testDestination } from './destinationTest';
import { rackList } from './devices';

const rack = (id: string, name: string): PresetDestination => ({
  id: `d-${id}`,
  kind: 'mixloft',
  name,
  enabled: true,
  mixoTargetId: id,
});
const target = (id: string, patch: Partial<AbHostTarget> = {}): AbHostTarget => ({
  id,
  name: '',
  active: false,
  ready: true,
  pluginsReady: false,
  activeSlot: '',
  ...patch,
});

describe('rack list', () => {
  test.each([
    {
      what: 'project racks: numbered ids read as racks, others unchanged, "default" and unset skipped',
      destinations: [rack('rack-2', 'Keys'), rack('studio', ''), rack('default', 'Main'), rack('', 'None')],
      targets: undefined,
      lang: 'ru' as const,
      want: [
        ['rack-2', 'Стойка 2 — Keys'],
        ['studio', 'studio'],
      ],
    },
    {
      what: 'the companion relabels a known rack in place; a lone target is not numbered',
      destinations: [rack('rack-2', 'Keys'), rack('rack-9', '')],
      targets: [target('rack-2')],
      lang: 'ru' as const,
      want: [
        ['rack-2', 'Стойка 2 — Mixloft (недоступен)'],
        ['rack-9', 'Стойка 9'],
      ],
    },
    {
      what: 'a ready target shows its name; others are numbered by position',
      destinations: [],
      targets: [
        target('rack-1', { pluginsReady: true, name: 'Amp' }),
        target('rack-3', { pluginsReady: true }),
        target('rack-4', { name: 'Hidden' }),
      ],
      lang: 'en' as const,
      want: [
        ['rack-1', 'Rack 1 — Amp'],
        ['rack-3', 'Rack 3 — Mixloft 2 (недоступен)'],
        ['rack-4', 'Rack 4 — Mixloft 3 (недоступен)'],
      ],
    },
  ])('$what', ({ destinations, targets, lang, want }) => {
    const status: AbHostResponse | null = targets ? { targets } : null;
    expect(rackList(destinations, status, lang, 'недоступен').map((r) => [r.id, r.label])).toEqual(want);
  });
});

describe('destination test without a usable route', () => {
  const midi = (patch: Partial<PresetDestination>): PresetDestination => ({
    id: 'm',
    kind: 'midi',
    name: '',
    enabled: true,
    portName: 'USB',
    channel: 1,
    ...patch,
  });

  test.each([
    ['switched off', midi({ enabled: false })],
    ['no port', midi({ portName: '' })],
  ])('%s: asks for a port and touches nothing', async (_what, destination) => {
    const syncMidi = vi.fn();
    const sendProgram = vi.fn();
    expect(
      await testDestination(destination, 1, { destinations: [destination], targets: [], syncMidi, transport: { sendProgram } }),
    ).toEqual({
      kind: 'needsPort',
    });
    expect(syncMidi).not.toHaveBeenCalled();
    expect(sendProgram).not.toHaveBeenCalled();
  });
});
