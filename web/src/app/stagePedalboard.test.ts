import { describe, expect, it, vi } from 'vitest';
import type { AbHostResponse, AbHostTarget } from '../lib/core';
import { createBankHost } from '../features/pedalboard';
import { createBlockPresetController, type PresetTransport } from '../features/presets';
import type { PresetDestination, Project, Track } from '../project';
import { createStagePedalboard } from './stagePedalboard';

const dest = (d: Partial<PresetDestination> & { id: string }): PresetDestination => ({ name: d.id, enabled: true, kind: 'midi', channel: 1, ...d });
const rackTarget = { id: 'rack-1', name: 'rack-1', active: true, ready: true, pluginsReady: true, activeSlot: 'A', midiPort: null } as AbHostTarget;

const destinations = [dest({ id: 'rack', kind: 'mixloft', mixoTargetId: 'rack-1' }), dest({ id: 'amp', portName: 'Amp', mixoBridgeTargetId: '' })];
const project: Project = {
  presetDestinations: destinations,
  presetGroups: destinations.map((d) => ({ id: `g-${d.id}`, name: d.id, targetId: d.id })),
  presets: [
    { id: 'p1', name: 'p1', program: 10, group: 'g-rack' },
    { id: 'p2', name: 'p2', program: 11, group: 'g-rack' },
    { id: 'amp1', name: 'amp1', program: 5, group: 'g-amp' },
  ],
  effectGroups: destinations.map((d) => ({ id: `g-${d.id}`, name: d.id, targetId: d.id })),
  effects: [
    { id: 'drive', name: 'Drive', cc: 20, group: 'g-rack' },
    { id: 'delay', name: 'Delay', cc: 21, group: 'g-rack' },
    { id: 'boost', name: 'Boost', cc: 30, group: 'g-amp' },
  ],
  padMods: ['delay', 'boost', 'drive'],
  pedalboardBanks: [
    { id: 'b1', name: 'B1', presetIds: ['p1', 'amp1', 'p2', 'gone'] },
    { id: 'b2', name: 'B2', presetIds: ['amp1', null, null, null] },
  ],
  tracks: {},
  setlists: [],
};
const track = { id: 't1', blocks: [] } as unknown as Track;

function board(opts: { preloading?: boolean; bankReady?: boolean } = {}) {
  let answer!: (reply: AbHostResponse) => void;
  const loadBank = vi.fn(() => new Promise<AbHostResponse>((resolve) => (answer = resolve)));
  const control = vi.fn(() => Promise.resolve({} as AbHostResponse));
  const activate = vi.fn((_slot: number) => Promise.resolve({ activated: true } as AbHostResponse));
  const sendBlock = vi.fn(() => Promise.resolve());
  const transport: PresetTransport = {
    sendProgram: () => Promise.resolve(),
    sendBlock,
    prepareBlock: () => Promise.resolve(false),
    activatePreparedPreset: () => Promise.resolve(false),
  };
  const sendControl = vi.fn(() => Promise.resolve());
  const link = createStagePedalboard({
    host: {
      project: () => project,
      context: () => ({ muteInactive: false, targets: [rackTarget] }),
      preloading: () => opts.preloading ?? true,
      companionReady: () => true,
      loaderRevision: () => 'r1',
    },
    bankHost: createBankHost({
      client: { loadBank, control } as never,
      activateResidentSlot: activate,
      applyStatus: () => {},
      errorText: (text) => `mapped ${text}`,
      texts: { routingFallback: 'fallback', unavailable: 'unavailable' },
    }),
    controller: createBlockPresetController(transport),
    sendControl,
    fail: (error) => {
      throw error;
    },
    changed: () => {},
  });
  const settle = async (reply: AbHostResponse | null = { bankReady: opts.bankReady ?? true } as AbHostResponse) => {
    if (reply) answer(reply);
    await new Promise((resolve) => setTimeout(resolve, 0));
  };
  return { link, loadBank, control, activate, sendBlock, sendControl, settle };
}

describe('the stage pedalboard', () => {
  it.each([
    // A resident slot switches in the companion; the rest go out directly.
    { name: 'a slot loaded in the companion', presetId: 'p2', preloading: true, activated: [2], sent: [] },
    { name: 'a MIDI slot of the loaded bank', presetId: 'amp1', preloading: true, activated: [], sent: [[5]] },
    { name: 'a slot without preloading', presetId: 'p1', preloading: false, activated: [], sent: [[10]] },
    { name: 'a preset outside the current bank', presetId: 'p2', preloading: true, bankIndex: 1, activated: [], sent: [[11]] },
  ])('apply: $name', async ({ presetId, preloading, bankIndex = 0, activated, sent }) => {
    const b = board({ preloading });
    b.link.bank(track, 0);
    await b.settle(preloading ? undefined : null);
    b.link.apply(track, presetId, bankIndex);
    await b.settle(null);
    expect(b.activate.mock.calls.map(([slot]) => slot)).toEqual(activated);
    expect(b.sendBlock.mock.calls.map((call) => [(call as unknown[])[1]])).toEqual(sent);
  });

  it('a routed slot waits for its bank and is switched there once it is loaded; an unavailable slot plays nothing', async () => {
    const b = board();
    b.link.apply(track, 'p1', 0);
    expect(b.link.bank(track, 0)).toEqual({ loading: true, unavailable: [], error: null });
    await b.settle(null);
    expect(b.activate).not.toHaveBeenCalled();
    await b.settle();
    expect(b.activate.mock.calls).toEqual([[0]]);
    expect(b.link.bank(track, 0)).toEqual({ loading: false, unavailable: [3], error: 'fallback' });
    b.link.apply(track, 'gone', 0);
    await b.settle(null);
    expect(b.sendBlock).not.toHaveBeenCalled();
    expect(b.loadBank).toHaveBeenCalledTimes(1);
  });

  it('a bank the companion refuses leaves every filled slot unavailable', async () => {
    const b = board({ bankReady: false });
    b.link.bank(track, 0);
    await b.settle({ bankReady: false, error: 'boom' } as AbHostResponse);
    expect(b.link.bank(track, 0)).toEqual({ loading: false, unavailable: [0, 1, 2, 3], error: 'mapped boom' });
  });

  it('switches go to the slot that sounds, else to the preset route; only the pinned ones of the preset are listed', async () => {
    const b = board();
    b.link.control(track, 'amp1', 30, true);
    await b.settle(null);
    expect(b.sendControl.mock.calls).toEqual([[expect.objectContaining({ kind: 'midi', portName: 'Amp' }), 30, 127]]);
    b.link.apply(track, 'p2', 0);
    await b.settle();
    b.link.control(track, 'p2', 21, false);
    await b.settle(null);
    expect(b.control.mock.calls).toEqual([['rack-1', [[21, 0]]]]);
    expect(b.link.mods('p1').map((m) => m.id)).toEqual(['delay', 'drive']);
    expect(b.link.mods('nope')).toEqual([]);
  });
});
