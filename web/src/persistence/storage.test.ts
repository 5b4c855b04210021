import { describe, expect, it } from 'vitest';
import { EMPTY_PROJECT, type Project } from '../project';
import { sampleProject } from '../project/fixtures';
import { MemoryStore, persisted } from './fixtures';
import {
  STORAGE_KEYS,
  hasProjectBackup,
  loadAudioSettings,
  loadInitialProject,
  loadLockedTracks,
  loadModeSelections,
  loadPlaybackSettings,
  loadStoredProject,
  readGroupOutputLatency,
  restoreProjectBackup,
  runSaveRoutine,
  saveGroupOutputLatency,
  saveProject,
} from './storage';

const K = STORAGE_KEYS;
const json = (v: unknown) => JSON.stringify(v);

describe('loadStoredProject', () => {
  const valid = json(sampleProject());
  it.each<[string, Record<string, string>, 'fallback' | 'stored']>([
    ['nothing stored', {}, 'fallback'],
    ['a valid project', { [K.project]: valid }, 'stored'],
    ['text that is not JSON, with a valid backup', { [K.project]: '{oops', [K.projectBackup]: valid }, 'stored'],
    ['a project without a presets array', { [K.project]: json({ tracks: {}, setlists: [] }) }, 'fallback'],
    ['a project without tracks', { [K.project]: json({ tracks: 0, setlists: [], presets: [] }) }, 'fallback'],
    [
      'demonstration data',
      { [K.project]: json({ tracks: {}, presets: [], setlists: [{ id: 's-club' }, { id: 's-fest' }, { id: 's-reh' }] }) },
      'fallback',
    ],
  ])('%s', (_name, init, expected) => {
    const fallback = { ...EMPTY_PROJECT } as Project;
    const out = loadStoredProject(fallback, new MemoryStore(init));
    if (expected === 'fallback') expect(out).toBe(fallback);
    else expect(out).toEqual(sampleProject());
  });

  it('migrates at start with the old port name', () => {
    const store = new MemoryStore({ [K.legacyMidiPort]: 'Old Port' });
    const p = loadInitialProject(store);
    expect(p.presetDestinations).toMatchObject([{ id: 'midi-target-default', name: 'Old Port', enabled: true }]);
    expect(p.pedalboardBanks).toHaveLength(1);
  });
});

describe('saveProject and the backup key', () => {
  it('keeps the version from before the last actual change', () => {
    const store = new MemoryStore();
    const p = sampleProject();
    expect(saveProject(p, store)).toEqual({ saved: true, backupSaved: true });
    expect(store.getItem(K.projectBackup)).toBeNull();
    const before = store.getItem(K.project);
    saveProject(p, store);
    expect(store.getItem(K.projectBackup)).toBeNull();
    const renamed = { ...p, tracks: { ...p.tracks, t1: { ...p.tracks.t1, title: 'New' } } };
    saveProject(renamed, store);
    expect(store.getItem(K.projectBackup)).toBe(before);
    saveProject(renamed, store);
    expect(store.getItem(K.projectBackup)).toBe(before);
    expect(store.getItem(K.project)).toBe(json(renamed));
  });

  it('retries a refused backup copy with the next save', () => {
    const store = new MemoryStore({ [K.project]: '"old"' });
    store.refused.add(K.projectBackup);
    expect(saveProject(sampleProject(), store)).toEqual({ saved: true, backupSaved: false });
    store.refused.clear();
    expect(saveProject(sampleProject(), store)).toEqual({ saved: true, backupSaved: true });
    expect(store.getItem(K.projectBackup)).toBe('"old"');
  });

  it('reports a refused project write', () => {
    const store = new MemoryStore();
    store.refused.add(K.project);
    expect(saveProject(sampleProject(), store).saved).toBe(false);
  });
});

describe('restoreProjectBackup', () => {
  it.each<[string, Record<string, string>, boolean, string | undefined]>([
    ['no backup', { [K.project]: '"cur"' }, false, '"cur"'],
    ['a backup that is not JSON', { [K.project]: '"cur"', [K.projectBackup]: '{bad' }, false, '"cur"'],
    ['a valid backup', { [K.project]: '"cur"', [K.projectBackup]: '"prev"' }, true, '"prev"'],
  ])('%s', (_name, init, result, project) => {
    const store = new MemoryStore(init);
    expect(hasProjectBackup(store)).toBe(K.projectBackup in init);
    expect(restoreProjectBackup(store)).toBe(result);
    expect(store.getItem(K.project)).toBe(project);
  });
});

describe('loadAudioSettings', () => {
  const withMixloft = {
    presetDestinations: [{ id: 'x', name: 'Mixloft', kind: 'mixloft' as const, enabled: true, mixoTargetId: 'default' }],
  };

  it('uses the defaults when nothing is stored, companion on when the project uses it', () => {
    const s = loadAudioSettings(withMixloft, new MemoryStore());
    expect(s).toEqual({
      outputMode: 'direct',
      outputs: [{ id: 'output-1', name: 'Выход 1', device: '', mode: 'stereo', channels: [0, 1] }],
      metroOutputId: 'output-1',
      defaultStemOutputId: 'output-1',
      metroVolume: 0.65,
      mixloftEnabled: true,
      muteInactivePresetDestinations: false,
      preloadPedalboardBanks: true,
    });
  });

  it.each(['{not json', '[1,2]', '7'])('uses plain defaults for the unreadable value %s', (text) => {
    const s = loadAudioSettings(withMixloft, new MemoryStore({ [K.audioSettings]: text }));
    expect(s.mixloftEnabled).toBe(false);
    expect(s.outputs).toHaveLength(1);
  });

  it('reads at most 16 outputs, names and numbers them by position, and repairs routes', () => {
    const outputs = Array.from({ length: 20 }, () => ({}));
    const s = loadAudioSettings(undefined, new MemoryStore({ [K.audioSettings]: json({ outputs, metroOutputId: 'zz', defaultStemOutputId: '*' }) }));
    expect(s.outputs).toHaveLength(16);
    expect(s.outputs.slice(0, 2)).toEqual([
      { id: 'output-1', name: 'Выход 1', device: '', mode: 'stereo', channels: [0, 1] },
      { id: 'output-2', name: 'Выход 2', device: '', mode: 'stereo', channels: [2, 3] },
    ]);
    expect(s.metroOutputId).toBe('output-2');
    expect(s.defaultStemOutputId).toBe('*');
  });

  it.each<[unknown, [number, number]]>([
    [[3, 4], [3, 4]],
    [[-1, 0], [0, 1]],
    [['a', -2], [0, 0]],
    [[], [0, 1]],
  ])('reads the stored channel pair %j as %j', (channels, expected) => {
    const s = loadAudioSettings(undefined, new MemoryStore({ [K.audioSettings]: json({ outputs: [{ channels, mode: 'mono' }] }) }));
    expect(s.outputs[0].channels).toEqual(expected);
    expect(s.outputs[0].mode).toBe('mono');
  });

  it.each<[string, object, object[]]>([
    ['one device', { foh: 'Card', fohChannels: [0, 1] }, [{ id: 'output-1', name: 'Выход 1', device: 'Card', channels: [0, 1] }]],
    ['an in-ear device', { foh: 'Card', iem: 'Phones' }, [{ device: 'Card' }, { id: 'output-2', name: 'Выход 2', device: 'Phones', channels: [0, 1] }]],
    ['other in-ear channels', { foh: 'Card', iemChannels: [2, 3] }, [{ device: 'Card' }, { device: 'Card', channels: [2, 3] }]],
  ])('converts older two-bus settings with %s', (_n, stored, expected) => {
    const s = loadAudioSettings(undefined, new MemoryStore({ [K.audioSettings]: json(stored) }));
    expect(s.outputs).toHaveLength(expected.length);
    expected.forEach((e, i) => expect(s.outputs[i]).toMatchObject(e));
  });
});

describe('loadPlaybackSettings', () => {
  it.each<[string, Record<string, string>, object]>([
    ['nothing stored', {}, { metroSoundId: 0, snapToBeats: true, returnToStart: true, blockEditMode: 'milliseconds' }],
    ['only the older keys', { [K.metroSound]: '3', [K.blockEditMode]: 'bars' }, { metroSoundId: 3, blockEditMode: 'bars' }],
    [
      'a stored record',
      { [K.metroSound]: '3', [K.playbackSettings]: json({ metroSoundId: 4, snapToBeats: false, returnToStart: false, blockEditMode: 'milliseconds' }) },
      { metroSoundId: 4, snapToBeats: false, returnToStart: false, blockEditMode: 'milliseconds' },
    ],
    ['unknown values', { [K.metroSound]: '9', [K.playbackSettings]: json({ metroSoundId: 1.5, snapToBeats: 'no', blockEditMode: 'beats' }) }, { metroSoundId: 0, snapToBeats: true, blockEditMode: 'milliseconds' }],
    ['a record that is not JSON', { [K.playbackSettings]: 'x', [K.metroSound]: '2' }, { metroSoundId: 2, snapToBeats: true }],
  ])('%s', (_name, init, expected) => {
    expect(loadPlaybackSettings(new MemoryStore(init))).toMatchObject(expected);
  });
});

describe('small records', () => {
  it.each<[string | undefined, number]>([
    [undefined, 0],
    ['5000', 2000],
    ['abc', 0],
    ['-600.4', -500],
    ['12.6', 13],
  ])('reads the group latency %s as %d', (text, expected) => {
    const store = new MemoryStore(text === undefined ? {} : { [K.groupOutputLatency]: text });
    expect(readGroupOutputLatency(store)).toBe(expected);
  });

  it('saves the clamped latency and survives a refused write', () => {
    const store = new MemoryStore();
    expect(saveGroupOutputLatency(-0.2, store)).toBe(0);
    expect(store.getItem(K.groupOutputLatency)).toBe('0');
    store.refused.add(K.groupOutputLatency);
    expect(saveGroupOutputLatency(9999, store)).toBe(2000);
  });

  it('reads selections and locks, dropping what does not fit', () => {
    const store = new MemoryStore({ [K.setlistModes]: json({ s1: 'm1', s2: 4 }), [K.lockedTracks]: json(['t1', 3, 't2']) });
    expect(loadModeSelections(store)).toEqual({ s1: 'm1' });
    expect(loadLockedTracks(store)).toEqual(['t1', 't2']);
    const bad = new MemoryStore({ [K.setlistModes]: '[]', [K.lockedTracks]: '{' });
    expect(loadModeSelections(bad)).toEqual({});
    expect(loadLockedTracks(bad)).toEqual([]);
  });
});


describe('runSaveRoutine', () => {
  it('lists the parts whose write was refused', () => {
    const store = new MemoryStore();
    store.refused = new Set([K.mediaFolder, K.playbackSettings]);
    expect(runSaveRoutine(persisted(), store)).toEqual({ ok: false, failed: ['folder', 'playback'], backupFailed: false });
    expect(store.writes).toEqual([K.project, K.audioSettings]);
  });

  it('counts a failed backup copy alone as saved', () => {
    const store = new MemoryStore({ [K.project]: '"old"' });
    store.refused.add(K.projectBackup);
    expect(runSaveRoutine(persisted(), store)).toEqual({ ok: true, failed: [], backupFailed: true });
  });
});
