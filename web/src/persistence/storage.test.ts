import { describe, expect, it } from 'vitest';
import { EMPTY_PROJECT, type Project } from '../project';
import { sampleProject } from '../project/fixtures';
import { MemoryStore, persisted } from './fixtures';
import {
  KEPT_TEXT_KEYS,
  STORAGE_KEYS,
  hasProjectBackup,
  loadAudioSettings,
  loadInitialProject,
  loadLockedTracks,
  loadModeSelections,
  loadPlaybackSettings,
  loadStoredProject,
  openStoredProject,
  readGroupOutputLatency,
  restoreProjectBackup,
  runSaveRoutine,
  saveGroupOutputLatency,
  saveLockedTracks,
  saveModeSelections,
  saveProject,
} from './storage';

const K = STORAGE_KEYS;
const json = (v: unknown) => JSON.stringify(v);

function titled(title: string): Project {
  const p = sampleProject();
  p.tracks.t1.title = title;
  return p;
}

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
    const old = json(titled('Old'));
    const store = new MemoryStore({ [K.project]: old });
    store.refused.add(K.projectBackup);
    expect(saveProject(sampleProject(), store)).toEqual({ saved: true, backupSaved: false });
    store.refused.clear();
    expect(saveProject(sampleProject(), store)).toEqual({ saved: true, backupSaved: true });
    expect(store.getItem(K.projectBackup)).toBe(old);
  });

  it('reports a refused project write', () => {
    const store = new MemoryStore();
    store.refused.add(K.project);
    expect(saveProject(sampleProject(), store).saved).toBe(false);
  });
});

describe('a stored project that cannot be read', () => {
  const good = json(titled('Good'));
  const withSetlist = (setlist: object) => json({ ...sampleProject(), setlists: [setlist] });
  const withTrack = (fields: object) => json({ ...sampleProject(), tracks: { t1: { ...sampleProject().tracks.t1, ...fields } } });

  // Each of these once crashed the start or a view, or was silently replaced by an empty workspace.
  it.each<[string, string]>([
    ['text that is not JSON', '{"tracks": {'],
    ['JSON without the project lists', json({ tracks: {}, setlists: [] })],
    ['a set list without its song list', withSetlist({ id: 's1', name: 'Set' })],
    ['a mode without its overrides', withSetlist({ id: 's1', name: 'Set', trackIds: [], modes: [{ id: 'm', name: 'M' }] })],
    ['a song whose title is a number', withTrack({ title: 42 })],
    ['a song whose blocks are not records', withTrack({ blocks: ['b1'] })],
    ['a block whose meter is text', withTrack({ blocks: [{ ...sampleProject().tracks.t1.blocks[0], sig: '4/4' }] })],
  ])('%s: kept under its own key, the backup opened instead', (_name, text) => {
    const store = new MemoryStore({ [K.project]: text, [K.projectBackup]: good });
    const { project, problem } = openStoredProject(store);
    expect(project.tracks.t1.title).toBe('Good');
    expect(problem).toEqual({ opened: 'backup', keptKey: KEPT_TEXT_KEYS.project, text });
    expect(store.getItem(KEPT_TEXT_KEYS.project)).toBe(text);
    expect(store.getItem(K.project)).toBe(text);
  });

  it.each<[string, Record<string, string>]>([
    ['nothing stored', {}],
    ['an empty project key', { [K.project]: '' }],
    ['a valid project without songs', { [K.project]: json({ ...sampleProject(), tracks: {}, setlists: [] }) }],
    ['a valid project beside an unreadable backup', { [K.project]: good, [K.projectBackup]: '{' }],
  ])('%s: no problem to report', (_name, init) => {
    expect(openStoredProject(new MemoryStore(init)).problem).toBeNull();
  });

  it('opens an empty workspace when the backup cannot be read either, keeping both texts through three saves', () => {
    const store = new MemoryStore({ [K.project]: '{"tracks": broken', [K.projectBackup]: 'also broken' });
    const { project, problem } = openStoredProject(store);
    expect(project.setlists).toEqual([]);
    expect(problem?.opened).toBe('empty');
    for (const title of ['One', 'Two', 'Three']) expect(saveProject(titled(title), store).saved).toBe(true);
    const texts = [...store.data.values()];
    expect(texts).toContain('{"tracks": broken');
    expect(texts).toContain('also broken');
    expect(store.getItem(K.project)).toBe(json(titled('Three')));
    expect(store.getItem(K.projectBackup)).toBe(json(titled('Two')));
  });

  it('never rotates the unreadable text into the backup key, which keeps its valid version', () => {
    const store = new MemoryStore({ [K.project]: '{oops', [K.projectBackup]: good });
    openStoredProject(store);
    saveProject(titled('Edited'), store);
    expect(store.getItem(K.projectBackup)).toBe(good);
    expect(store.getItem(KEPT_TEXT_KEYS.project)).toBe('{oops');
  });

  it('an unreadable text that appears later is kept before the save overwrites it', () => {
    const store = new MemoryStore();
    saveProject(titled('First'), store);
    store.data.set(K.project, '{written by something else');
    expect(saveProject(titled('Second'), store).saved).toBe(true);
    expect(store.getItem(KEPT_TEXT_KEYS.project)).toBe('{written by something else');
    expect(store.getItem(K.projectBackup)).not.toBe('{written by something else');
  });

  it('refuses to save over an unreadable text that storage will not keep', () => {
    const store = new MemoryStore({ [K.project]: '{oops' });
    store.refused.add(KEPT_TEXT_KEYS.project);
    const { problem } = openStoredProject(store);
    expect(problem?.keptKey).toBeNull();
    expect(saveProject(titled('New'), store)).toEqual({ saved: false, backupSaved: true });
    expect(store.getItem(K.project)).toBe('{oops');
  });

  it('keeps a second unreadable text beside the first, and each text only once', () => {
    const store = new MemoryStore({ [K.project]: '{second', [KEPT_TEXT_KEYS.project]: '{first' });
    expect(openStoredProject(store).problem?.keptKey).toBe(`${KEPT_TEXT_KEYS.project}:2`);
    expect(openStoredProject(store).problem?.keptKey).toBe(`${KEPT_TEXT_KEYS.project}:2`);
    expect(store.getItem(KEPT_TEXT_KEYS.project)).toBe('{first');
    expect([...store.data.values()].filter((v) => v === '{second')).toHaveLength(2);
  });
});

describe('restoreProjectBackup', () => {
  const cur = json(titled('Current'));
  const prev = json(titled('Previous'));
  // Only a previous version that opens is offered; one that does not would leave the button doing nothing.
  it.each<[string, Record<string, string>, boolean, string]>([
    ['no backup', { [K.project]: cur }, false, cur],
    ['a backup that is not JSON', { [K.project]: cur, [K.projectBackup]: '{bad' }, false, cur],
    [
      'a backup whose set list has no song list',
      { [K.project]: cur, [K.projectBackup]: json({ ...titled('x'), setlists: [{ id: 's', name: 'S' }] }) },
      false,
      cur,
    ],
    ['a valid backup', { [K.project]: cur, [K.projectBackup]: prev }, true, prev],
  ])('%s', (_name, init, result, project) => {
    const store = new MemoryStore(init);
    expect(hasProjectBackup(store)).toBe(result);
    expect(restoreProjectBackup(store)).toBe(result);
    expect(store.getItem(K.project)).toBe(project);
  });

  it('keeps an unreadable current text before the previous version takes its key', () => {
    const store = new MemoryStore({ [K.project]: '{"tracks": broken', [K.projectBackup]: prev });
    expect(restoreProjectBackup(store)).toBe(true);
    expect(store.getItem(K.project)).toBe(prev);
    expect(store.getItem(KEPT_TEXT_KEYS.project)).toBe('{"tracks": broken');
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
    const s = loadAudioSettings(
      undefined,
      new MemoryStore({ [K.audioSettings]: json({ outputs, metroOutputId: 'zz', defaultStemOutputId: '*' }) }),
    );
    expect(s.outputs).toHaveLength(16);
    expect(s.outputs.slice(0, 2)).toEqual([
      { id: 'output-1', name: 'Выход 1', device: '', mode: 'stereo', channels: [0, 1] },
      { id: 'output-2', name: 'Выход 2', device: '', mode: 'stereo', channels: [2, 3] },
    ]);
    expect(s.metroOutputId).toBe('output-2');
    expect(s.defaultStemOutputId).toBe('*');
  });

  it.each<[unknown, [number, number]]>([
    [
      [3, 4],
      [3, 4],
    ],
    [
      [-1, 0],
      [0, 1],
    ],
    [
      ['a', -2],
      [0, 0],
    ],
    [[], [0, 1]],
  ])('reads the stored channel pair %j as %j', (channels, expected) => {
    const s = loadAudioSettings(
      undefined,
      new MemoryStore({ [K.audioSettings]: json({ outputs: [{ channels, mode: 'mono' }] }) }),
    );
    expect(s.outputs[0].channels).toEqual(expected);
    expect(s.outputs[0].mode).toBe('mono');
  });

  it.each<[string, object, object[]]>([
    ['one device', { foh: 'Card', fohChannels: [0, 1] }, [{ id: 'output-1', name: 'Выход 1', device: 'Card', channels: [0, 1] }]],
    [
      'an in-ear device',
      { foh: 'Card', iem: 'Phones' },
      [{ device: 'Card' }, { id: 'output-2', name: 'Выход 2', device: 'Phones', channels: [0, 1] }],
    ],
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
      {
        [K.metroSound]: '3',
        [K.playbackSettings]: json({ metroSoundId: 4, snapToBeats: false, returnToStart: false, blockEditMode: 'milliseconds' }),
      },
      { metroSoundId: 4, snapToBeats: false, returnToStart: false, blockEditMode: 'milliseconds' },
    ],
    [
      'unknown values',
      { [K.metroSound]: '9', [K.playbackSettings]: json({ metroSoundId: 1.5, snapToBeats: 'no', blockEditMode: 'beats' }) },
      { metroSoundId: 0, snapToBeats: true, blockEditMode: 'milliseconds' },
    ],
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

  // Each of these was read as its defaults; writing the defaults back must not lose the text.
  it.each<[string, string, (store: MemoryStore) => void]>([
    [K.audioSettings, '{"outputs":[{"id":"output-1","device":"JACK::sys', (s) => runSaveRoutine(persisted(), s)],
    [K.playbackSettings, '[]', (s) => runSaveRoutine(persisted(), s)],
    [K.setlistModes, '"s1"', (s) => saveModeSelections({ s1: 'm1' }, s)],
    [K.lockedTracks, '{"t1":true}', (s) => saveLockedTracks(['t1'], s)],
  ])('keeps an unreadable %s before writing it again, and only once', (key, damaged, write) => {
    const store = new MemoryStore({ [key]: damaged });
    write(store);
    expect(store.getItem(key)).not.toBe(damaged);
    expect(store.getItem(`gigwarden:unreadable-${key}`)).toBe(damaged);
    const kept = [...store.data.keys()].filter((k) => k.startsWith('gigwarden:unreadable-'));
    write(store);
    expect([...store.data.keys()].filter((k) => k.startsWith('gigwarden:unreadable-'))).toEqual(kept);
  });

  it('keeps nothing for settings that read well', () => {
    const store = new MemoryStore();
    runSaveRoutine(persisted(), store);
    runSaveRoutine(persisted(titled('New')), store);
    saveModeSelections({}, store);
    saveModeSelections({ s1: 'm1' }, store);
    expect([...store.data.keys()].filter((k) => k.startsWith('gigwarden:unreadable'))).toEqual([]);
  });

  it('counts a failed backup copy alone as saved', () => {
    const store = new MemoryStore({ [K.project]: json(titled('Old')) });
    store.refused.add(K.projectBackup);
    expect(runSaveRoutine(persisted(), store)).toEqual({ ok: true, failed: [], backupFailed: true });
  });
});
