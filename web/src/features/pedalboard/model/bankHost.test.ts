import { describe, expect, it, vi } from 'vitest';
import type { AbHostResponse, AbHostTarget } from '../../../lib/core';
import type { Project } from '../../../project';
import { bankReplyStatus, createBankHost } from './bankHost';

const rack: AbHostTarget = {
  id: 'rack-1',
  name: 'Rack',
  active: true,
  ready: true,
  pluginsReady: true,
  activeSlot: 'A',
  midiPort: null,
} as AbHostTarget;
const project = {
  presetDestinations: [
    { id: 'rack', name: 'Rack', enabled: true, kind: 'mixloft', mixoTargetId: 'rack-1' },
    { id: 'amp', name: 'Amp', enabled: true, kind: 'midi', portName: 'amp', channel: 1, mixoBridgeTargetId: '' },
  ],
  presetGroups: [
    { id: 'g1', name: 'g1', targetId: 'rack' },
    { id: 'g2', name: 'g2', targetId: 'amp' },
  ],
  presets: [
    { id: 'a', name: 'a', program: 3, group: 'g1' },
    { id: 'm', name: 'm', program: 4, group: 'g2' },
  ],
  effectGroups: [],
  effects: [],
  tracks: {},
  setlists: [],
} as unknown as Project;
const bank = { id: 'b', name: 'B', presetIds: ['a', 'm', null, null] };
const reply = (r: Partial<AbHostResponse>) => ({ ok: true, protocolVersion: 3, ...r }) as AbHostResponse;

function host(loadReply: Partial<AbHostResponse> | Error) {
  const client = {
    loadBank: vi.fn(() => (loadReply instanceof Error ? Promise.reject(loadReply) : Promise.resolve(reply(loadReply)))),
    control: vi.fn(() => Promise.resolve(reply({}))),
  };
  const activate = vi.fn(() => Promise.resolve(reply({ activated: true })));
  const bankHost = createBankHost({
    client,
    activateResidentSlot: activate,
    applyStatus: () => {},
    errorText: (t) => `mapped: ${t}`,
    texts: { routingFallback: 'fallback', unavailable: 'unavailable' },
  });
  return { bankHost, client, activate };
}

describe('loading a bank for the panel', () => {
  it('a loaded bank answers its resident slots and keeps the slot target for control changes', async () => {
    const { bankHost, client } = host({ bankReady: true });
    const answer = await bankHost.loadBank(project, bank, { ready: true, targets: [rack] });
    expect(answer).toEqual({
      key: 'b:0:a:rack-1:3:unsupported=1:unavailable=',
      ready: true,
      error: 'fallback',
      resident: [0],
      unavailable: [],
    });
    expect(client.loadBank).toHaveBeenCalledWith(answer.key, [{ slot: 0, targetId: 'rack-1', program: 3, ccs: [] }]);
    expect(await bankHost.sendLoadedControl(7, 1)).toBe(false);
    expect(await bankHost.activateLoadedSlot(0)).toBe(true);
    expect(await bankHost.sendLoadedControl(7, 1)).toBe(true);
    expect(client.control).toHaveBeenCalledWith('rack-1', [[7, 1]]);
    bankHost.forgetSlotTarget();
    expect(await bankHost.sendLoadedControl(7, 1)).toBe(false);
  });

  it.each([
    [
      'the companion is not ready',
      { bankReady: true },
      false,
      { ready: false, error: 'fallback', resident: null, unavailable: [] },
    ],
    [
      'it refuses',
      { bankReady: false, error: 'busy' },
      true,
      { ready: false, error: 'mapped: busy', resident: null, unavailable: [0, 1] },
    ],
    [
      'it refuses silently',
      { bankReady: false },
      true,
      { ready: false, error: 'unavailable', resident: null, unavailable: [0, 1] },
    ],
    ['the command fails', new Error('gone'), true, { ready: false, error: 'mapped: gone', resident: null, unavailable: [0, 1] }],
  ])('%s', async (_, loadReply, ready, expected) => {
    const { bankHost } = host(loadReply as Partial<AbHostResponse> | Error);
    expect(await bankHost.loadBank(project, bank, { ready, targets: [rack] })).toMatchObject(expected);
  });
});

describe('a bank reply as the status', () => {
  it('replaces the status only when it is a full one', () => {
    const current = reply({ ready: true, targets: [rack], bankReady: false });
    expect(bankReplyStatus(current, reply({ bankReady: true, bankId: 'k', targets: [] }))).toMatchObject({
      ready: true,
      targets: [rack],
      bankReady: true,
      bankId: 'k',
    });
    const full = reply({ ready: true, targets: [rack], bankId: 'k2' });
    expect(bankReplyStatus(current, full)).toBe(full);
  });
});
