import { describe, expect, it, vi } from 'vitest';
import type { AbHostResponse, AbHostTarget } from '../lib/core';
import { planBankLoad } from '../features/pedalboard';
import { createBlockPresetController, type PresetTransport } from '../features/presets';
import type { SoundSong } from '../features/stage';
import type { PresetDestination, Project, Track } from '../project';
import { block } from '../project/fixtures';
import { createStagePedalboard } from './stagePedalboard';

const dest = (d: Partial<PresetDestination> & { id: string }): PresetDestination => ({
  name: d.id,
  enabled: true,
  kind: 'midi',
  channel: 1,
  ...d,
});
const rackTarget = {
  id: 'rack-1',
  name: 'rack-1',
  active: true,
  ready: true,
  pluginsReady: true,
  activeSlot: 'A',
  midiPort: null,
} as AbHostTarget;

const destinations = [
  dest({ id: 'rack', kind: 'mixloft', mixoTargetId: 'rack-1' }),
  dest({ id: 'amp', portName: 'Amp', mixoBridgeTargetId: '' }),
];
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
const bankKey = planBankLoad(project, project.pedalboardBanks![0], [rackTarget])!.key;
const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

function fakeTransport() {
  return {
    sendProgram: vi.fn((..._args: unknown[]) => Promise.resolve()),
    sendBlock: vi.fn((..._args: unknown[]) => Promise.resolve()),
    prepareBlock: vi.fn((..._args: unknown[]) => Promise.resolve(true)),
    activatePreparedPreset: vi.fn((..._args: unknown[]) => Promise.resolve(true)),
  } satisfies PresetTransport;
}

interface BoardOptions {
  preloading?: boolean;
  claim?: boolean;
  status?: Partial<AbHostResponse> | null;
}

function board(opts: BoardOptions = {}) {
  let answer!: (reply: AbHostResponse) => void;
  const companion = {
    loadBank: vi.fn((..._args: unknown[]) => new Promise<AbHostResponse>((resolve) => (answer = resolve))),
    activateBankSlot: vi.fn((..._args: unknown[]) => Promise.resolve({ activated: true } as AbHostResponse)),
    control: vi.fn((..._args: unknown[]) => Promise.resolve({} as AbHostResponse)),
  };
  const claim = vi.fn((_trackId: string, _entry: number) => Promise.resolve(opts.claim ?? true));
  const direct = fakeTransport();
  const bound = fakeTransport();
  const songBound = vi.fn((_trackId: string, _entry: number) => bound);
  const sendControl = vi.fn(() => Promise.resolve());
  const statuses: AbHostResponse[] = [];
  const link = createStagePedalboard({
    host: {
      project: () => project,
      context: () => ({ muteInactive: false, targets: [rackTarget] }),
      preloading: () => opts.preloading ?? true,
      companionReady: () => true,
      status: () => (opts.status ?? null) as AbHostResponse | null,
      loaderRevision: () => 'r1',
    },
    companion,
    claim,
    transports: { direct, songBound },
    controller: createBlockPresetController(direct),
    sendControl,
    applyStatus: (reply) => statuses.push(reply),
    errorText: (text) => `mapped ${text}`,
    texts: { routingFallback: 'fallback', unavailable: 'unavailable' },
    changed: () => {},
  });
  const settle = async (reply: Partial<AbHostResponse> | null = { bankReady: true }) => {
    await tick();
    if (reply) answer(reply as AbHostResponse);
    await tick();
  };
  return { link, companion, claim, direct, bound, songBound, sendControl, statuses, settle };
}

/** The song as the player hands it over; `moved` makes it stale (a seek, another song). */
function song(over: Partial<SoundSong> = {}) {
  const state = { current: true };
  const fail = vi.fn();
  const s: SoundSong = {
    track,
    entryIndex: 2,
    audio: false,
    loading: false,
    setlistOwns: false,
    isCurrent: () => state.current,
    fail,
    ...over,
  };
  return { song: s, fail, move: () => (state.current = false) };
}

const expected = { trackId: 't1', entryIndex: 2 };

describe('the stage pedalboard', () => {
  it.each([
    // A resident slot switches in the companion; the rest go out directly.
    { name: 'a slot loaded in the companion', presetId: 'p2', preloading: true, activated: [2], sent: [] },
    { name: 'a MIDI slot of the loaded bank', presetId: 'amp1', preloading: true, activated: [], sent: [[5]] },
    { name: 'a slot without preloading', presetId: 'p1', preloading: false, activated: [], sent: [[10]] },
    { name: 'a preset outside the current bank', presetId: 'p2', preloading: true, bankIndex: 1, activated: [], sent: [[11]] },
  ])('apply: $name', async ({ presetId, preloading, bankIndex = 0, activated, sent }) => {
    const b = board({ preloading });
    const { song: s } = song();
    b.link.bank(s, 0);
    await b.settle(preloading ? undefined : null);
    b.link.apply(s, presetId, bankIndex);
    await b.settle(null);
    expect(b.companion.activateBankSlot.mock.calls.map(([slot, bankId]) => [slot, bankId])).toEqual(
      activated.map((slot) => [slot, bankKey]),
    );
    expect(b.direct.sendBlock.mock.calls.map((call) => [call[1]])).toEqual(sent);
    expect(b.claim).not.toHaveBeenCalled();
  });

  it('a routed slot waits for its bank and is switched there once it is loaded; an unavailable slot plays nothing', async () => {
    const b = board();
    const { song: s } = song();
    b.link.apply(s, 'p1', 0);
    expect(b.link.bank(s, 0)).toEqual({ loading: true, unavailable: [], error: null });
    await tick();
    expect(b.companion.activateBankSlot).not.toHaveBeenCalled();
    await b.settle();
    expect(b.companion.activateBankSlot.mock.calls).toEqual([[0, bankKey, undefined]]);
    expect(b.link.bank(s, 0)).toEqual({ loading: false, unavailable: [3], error: 'fallback' });
    b.link.apply(s, 'gone', 0);
    await tick();
    expect(b.direct.sendBlock).not.toHaveBeenCalled();
    expect(b.companion.loadBank).toHaveBeenCalledTimes(1);
  });

  it('a bank the companion refuses leaves every filled slot unavailable', async () => {
    const b = board();
    const { song: s } = song();
    b.link.bank(s, 0);
    await b.settle({ bankReady: false, error: 'boom' });
    expect(b.link.bank(s, 0)).toEqual({ loading: false, unavailable: [0, 1, 2, 3], error: 'mapped boom' });
  });

  it('while the engine holds the song, every companion request is bound to it after the claim', async () => {
    const b = board();
    const { song: s } = song({ audio: true });
    b.link.apply(s, 'p2', 0);
    await b.settle();
    expect(b.claim.mock.calls).toEqual([
      ['t1', 2],
      ['t1', 2],
    ]);
    expect(b.companion.loadBank.mock.calls[0][2]).toEqual(expected);
    expect(b.companion.activateBankSlot.mock.calls).toEqual([[2, bankKey, expected]]);
    expect(b.statuses).toEqual([{ bankReady: true }, { activated: true }]);
    // Its switches go to the slot that sounds, bound as well.
    b.link.control(s, 'p2', 21, false);
    await tick();
    expect(b.companion.control.mock.calls).toEqual([['rack-1', [[21, 0]], expected]]);
    expect(b.claim).toHaveBeenCalledTimes(3);
  });

  it.each([
    { name: 'a refused claim', claim: false, move: false },
    { name: 'the song moved on during the claim', claim: true, move: true },
  ])('$name drops the request', async ({ claim, move }) => {
    const b = board({ preloading: false, claim });
    const { song: s, move: moveOn, fail } = song({ audio: true });
    b.link.apply(s, 'p1', 0);
    if (move) moveOn();
    await tick();
    await tick();
    expect(b.bound.sendBlock).not.toHaveBeenCalled();
    expect(b.direct.sendBlock).not.toHaveBeenCalled();
    expect(fail).not.toHaveBeenCalled();
  });

  it('a bank load whose claim is refused fails as a changed song; one overtaken by a seek is asked again', async () => {
    const refused = board({ claim: false });
    const { song: s } = song({ audio: true });
    refused.link.bank(s, 0);
    await tick();
    expect(refused.companion.loadBank).not.toHaveBeenCalled();
    expect(refused.link.bank(s, 0)).toEqual({
      loading: false,
      unavailable: [0, 1, 2, 3],
      error: 'mapped pedalboard song changed',
    });

    const b = board();
    const first = song({ audio: true });
    b.link.bank(first.song, 0);
    first.move();
    await tick();
    expect(b.companion.loadBank).not.toHaveBeenCalled();
    const now = song({ audio: true });
    expect(b.link.bank(now.song, 0).loading).toBe(true);
    await b.settle();
    expect(b.companion.loadBank).toHaveBeenCalledTimes(1);
    expect(b.link.bank(now.song, 0)).toEqual({ loading: false, unavailable: [3], error: 'fallback' });
  });

  it.each([
    {
      name: 'a MIDI preset while the engine holds the song goes bound to it',
      audio: true,
      presetId: 'amp1',
      bound: [[5]],
      direct: [],
      claims: 0,
    },
    {
      name: 'a MIDI preset without the engine goes directly',
      audio: false,
      presetId: 'amp1',
      bound: [],
      direct: [[5]],
      claims: 0,
    },
    {
      name: 'a companion preset while the engine holds the song is claimed first',
      audio: true,
      presetId: 'p1',
      bound: [[10]],
      direct: [],
      claims: 1,
    },
  ])('transport: $name', async ({ audio, presetId, bound, direct, claims }) => {
    const b = board({ preloading: false });
    const { song: s } = song({ audio });
    b.link.apply(s, presetId, 1);
    await tick();
    await tick();
    expect(b.bound.sendBlock.mock.calls.map((call) => [call[1]])).toEqual(bound);
    expect(b.direct.sendBlock.mock.calls.map((call) => [call[1]])).toEqual(direct);
    expect(b.songBound.mock.calls.length > 0).toBe(audio);
    if (audio) expect(b.songBound).toHaveBeenCalledWith('t1', 2);
    expect(b.claim).toHaveBeenCalledTimes(claims);
  });

  it('a song still loading has its bank wait: nothing is asked of the engine or the companion', async () => {
    const b = board();
    expect(b.link.bank(song({ loading: true }).song, 0)).toEqual({ loading: true, unavailable: [], error: null });
    await tick();
    expect(b.companion.loadBank).not.toHaveBeenCalled();
    expect(b.claim).not.toHaveBeenCalled();
  });

  it.each([
    {
      name: "holds the song's bank",
      status: { bankReady: true, bankId: bankKey },
      bank: { loading: false, unavailable: [3], error: 'fallback' },
    },
    {
      name: 'holds another bank',
      status: { bankReady: true, bankId: 'other' },
      bank: { loading: true, unavailable: [], error: null },
    },
    { name: 'holds no bank yet', status: null, bank: { loading: true, unavailable: [], error: null } },
  ])('while the set list chooses the sound the bank follows the companion: it $name', ({ status, bank }) => {
    const b = board({ status });
    const { song: s } = song({ audio: true, setlistOwns: true });
    expect(b.link.bank(s, 0)).toEqual(bank);
    expect(b.companion.loadBank).not.toHaveBeenCalled();
    expect(b.claim).not.toHaveBeenCalled();
  });

  it("failures reach the song's status line in the companion's words, and only while the song is current", async () => {
    const b = board();
    b.companion.activateBankSlot.mockResolvedValue({ activated: false, error: 'host is busy' } as AbHostResponse);
    const { song: s, fail } = song();
    b.link.bank(s, 0);
    await b.settle();
    b.link.apply(s, 'p2', 0);
    await tick();
    expect(fail.mock.calls).toEqual([['mapped host is busy']]);

    const direct = board({ preloading: false });
    direct.direct.sendBlock.mockRejectedValue('MIDI port not connected: Amp');
    const late = song();
    direct.link.apply(late.song, 'amp1', 0);
    const now = song();
    direct.link.apply(now.song, 'amp1', 0);
    late.move();
    await tick();
    await tick();
    expect(late.fail).not.toHaveBeenCalled();
    expect(now.fail.mock.calls).toEqual([['mapped MIDI port not connected: Amp']]);
  });

  it('switches go to the slot that sounds, else bound to the song, else to the preset route; only the pinned ones are listed', async () => {
    const b = board({ preloading: false });
    b.link.control(song().song, 'amp1', 30, true);
    b.link.control(song({ audio: true }).song, 'amp1', 30, false);
    await tick();
    expect(b.sendControl.mock.calls).toEqual([[expect.objectContaining({ kind: 'midi', portName: 'Amp' }), 30, 127]]);
    expect(b.bound.sendBlock.mock.calls).toEqual([[expect.objectContaining({ portName: 'Amp' }), null, [[30, 0]]]]);
    expect(b.link.mods('p1').map((m) => m.id)).toEqual(['delay', 'drive']);
    expect(b.link.mods('nope')).toEqual([]);
  });

  it('block sounds play the current block, then prepare the upcoming one; a failure reaches the status line', async () => {
    const b = board({ preloading: false });
    const blocks = [block('k1', { presetId: 'amp1' }), block('k2', { presetId: 'p1' })];
    const { song: s, fail } = song({ track: { ...track, blocks } });
    b.link.blockSounds(s, 0, 1, true);
    await tick();
    await tick();
    expect(b.direct.prepareBlock.mock.calls.map((call) => [(call[0] as { kind: string }).kind, call[1]])).toEqual([
      ['midi', 5],
      ['mixloft', 10],
    ]);
    b.link.blockSounds(s, 1, 1, true);
    await tick();
    await tick();
    expect(b.direct.activatePreparedPreset).toHaveBeenCalledTimes(1);
    expect(b.direct.prepareBlock).toHaveBeenCalledTimes(2);

    b.direct.prepareBlock.mockRejectedValue('MIDI port not connected: Amp');
    b.link.reset();
    b.link.blockSounds(s, 0, 0, true);
    await tick();
    await tick();
    expect(fail.mock.calls).toEqual([['mapped MIDI port not connected: Amp']]);
  });
});
