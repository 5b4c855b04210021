import { describe, expect, it } from 'vitest';
import { sampleProject, track } from './fixtures';
import type { Setlist, SetlistMode } from './model';
import {
  applyModeToTrack,
  cleanSetlistModes,
  createMode,
  normalizeOverride,
  resolveMode,
  setlistTracks,
  toggleStemInMode,
} from './modes';

describe('createMode', () => {
  it('trims the name and names a blank one', () => {
    expect(createMode('  Acoustic ', 'mode-x')).toEqual({ id: 'mode-x', name: 'Acoustic', trackOverrides: {} });
    expect(createMode('   ').name).toBe('Новый режим');
    expect(createMode('a').id).toMatch(/^mode-[0-9a-z]+$/);
  });
});

describe('resolveMode', () => {
  const modes: SetlistMode[] = [createMode('A', 'a'), createMode('B', 'b'), createMode('C', 'c')];
  const set = (extra: Partial<Setlist>): Setlist => ({ id: 's', name: 's', trackIds: [], modes, ...extra });
  it.each<[string, Setlist, string | undefined, string | undefined]>([
    ['song settings', set({ defaultModeId: 'b' }), '__song_settings__', undefined],
    ['no modes', set({ modes: [] }), 'a', undefined],
    ['selected mode', set({ defaultModeId: 'b' }), 'c', 'c'],
    ['unknown selection falls to the default', set({ defaultModeId: 'b' }), 'zz', 'b'],
    ['no default falls to the first', set({}), undefined, 'a'],
  ])('%s', (_name, setlist, selection, expected) => {
    expect(resolveMode(setlist, selection)?.id).toBe(expected);
  });
});

describe('applyModeToTrack', () => {
  const base = sampleProject().tracks.t1;

  it('applies every override member on a copy', () => {
    const mode: SetlistMode = {
      id: 'm',
      name: 'm',
      trackOverrides: {
        t1: {
          disabledStemIds: ['s1'],
          presetControlMode: 'pedalboard',
          pedalboardStartBankId: 'bank-2',
          blockPresetIds: { b2: null },
        },
      },
    };
    const before = structuredClone(base);
    const out = applyModeToTrack(base, mode);
    expect(out.audioStems!.map((s) => s.enabled)).toEqual([false, true]);
    expect(out.presetControlMode).toBe('pedalboard');
    expect(out.pedalboardStartBankId).toBe('bank-2');
    expect(out.blocks.map((b) => b.presetId)).toEqual(['p1', null]);
    expect(base).toEqual(before);
  });

  it('lets enabledStemIds win over disabledStemIds and the stem itself', () => {
    const t = { ...base, audioStems: base.audioStems!.map((s) => ({ ...s, enabled: false })) };
    const mode: SetlistMode = { id: 'm', name: 'm', trackOverrides: { t1: { enabledStemIds: ['s1'], disabledStemIds: ['s1'] } } };
    expect(applyModeToTrack(t, mode).audioStems!.map((s) => s.enabled)).toEqual([true, false]);
  });

  it('returns the track itself without a mode or an override', () => {
    expect(applyModeToTrack(base, undefined)).toBe(base);
    expect(applyModeToTrack(base, createMode('x'))).toBe(base);
  });
});

describe('toggleStemInMode and normalizeOverride', () => {
  it('moves a stem between the lists and drops an override that becomes empty', () => {
    let mode = createMode('m', 'm');
    mode = toggleStemInMode(mode, 't1', 's1', false);
    expect(mode.trackOverrides.t1).toEqual({ disabledStemIds: ['s1'] });
    mode = toggleStemInMode(mode, 't1', 's1', true);
    expect(mode.trackOverrides.t1).toEqual({ enabledStemIds: ['s1'] });
    const withPreset = {
      ...mode,
      trackOverrides: { t1: { disabledStemIds: ['s1'], presetControlMode: 'midi-script' as const } },
    };
    expect(toggleStemInMode(withPreset, 't1', 's1', true).trackOverrides.t1).toEqual({
      enabledStemIds: ['s1'],
      presetControlMode: 'midi-script',
    });
  });

  it('removes duplicates, contradictions and empty members', () => {
    expect(
      normalizeOverride({
        disabledStemIds: ['a', 'a'],
        enabledStemIds: ['a', 'b', 'b'],
        pedalboardStartBankId: '',
        blockPresetIds: {},
      }),
    ).toEqual({ disabledStemIds: ['a'], enabledStemIds: ['b'] });
    expect(normalizeOverride({ disabledStemIds: [], presetControlMode: undefined })).toBeUndefined();
  });
});

describe('cleanSetlistModes', () => {
  it('drops dangling references and repairs the default mode', () => {
    const p = sampleProject();
    p.setlists = [
      {
        id: 's1',
        name: 'Set',
        trackIds: ['t1', 'gone', 'toString'],
        defaultModeId: 'missing',
        modes: [
          {
            id: 'm1',
            name: 'A',
            trackOverrides: {
              t1: { disabledStemIds: ['s1', 'sX'], blockPresetIds: { b1: 'p2', b2: 'pX', bX: null } },
              t2: { disabledStemIds: [] },
              gone: { enabledStemIds: ['s1'] },
            },
          },
        ],
      },
      { id: 's2', name: 'No modes', trackIds: ['t2'] },
    ];
    const out = cleanSetlistModes(p);
    expect(out.setlists[0]).toEqual({
      id: 's1',
      name: 'Set',
      trackIds: ['t1'],
      defaultModeId: 'm1',
      modes: [{ id: 'm1', name: 'A', trackOverrides: { t1: { disabledStemIds: ['s1'], blockPresetIds: { b1: 'p2' } } } }],
    });
    expect(out.setlists[1]).toEqual({ id: 's2', name: 'No modes', trackIds: ['t2'], modes: [] });
  });

  it('removes an override for a track that exists but is not in the set list', () => {
    const p = sampleProject();
    p.setlists[0].trackIds = ['t2'];
    expect(cleanSetlistModes(p).setlists[0].modes![0].trackOverrides).toEqual({});
  });

  it('leaves malformed records for the validator instead of throwing', () => {
    // eslint-disable-next-line @typescript-eslint/no-explicit-any -- records broken on purpose
    const p = sampleProject() as any;
    p.setlists = [null, { id: 'x', name: 'x', trackIds: 'nope' }, { id: 'y', name: 'y', trackIds: [], modes: [7] }];
    expect(() => cleanSetlistModes(p)).not.toThrow();
  });
});

describe('setlistTracks', () => {
  it('skips ids without a track and applies the resolved mode', () => {
    const p = sampleProject();
    p.tracks.t3 = track('t3');
    const set: Setlist = { ...p.setlists[0], trackIds: ['t2', 'missing', 't1', 'constructor'] };
    const out = setlistTracks(p, set, undefined);
    expect(out.map((t) => t.id)).toEqual(['t2', 't1']);
    expect(out[1].audioStems!.map((s) => s.enabled)).toEqual([true, false]);
    expect(setlistTracks(p, set, '__song_settings__')[1].audioStems!.map((s) => s.enabled)).toEqual([true, true]);
  });
});
