import { describe, expect, it } from 'vitest';
import { block, sampleProject, track } from './fixtures';
import type { Project, Track } from './model';
import {
  EMPTY_PROJECT,
  attachAudioPaths,
  bankLabel,
  dropMissingPresets,
  migrateProject,
  migrateTrack,
  normalizeEffectGroups,
  normalizeMidiCues,
  normalizePresetDestinations,
  projectBanks,
  renumberBlocks,
  serializeProjectForStorage,
  withLocalAudioPaths,
} from './migrate';
import { validateProject } from './validate';

/** A document as an early version stored it. */
// eslint-disable-next-line @typescript-eslint/no-explicit-any -- an old document has no type of its own
function legacyDocument(): Record<string, any> {
  return {
    midiTargets: [{ id: 'old', name: ' ', portName: 'USB MIDI', channel: 22.6, muteProgram: 300 }],
    presetGroups: [{ id: 'g1', name: 'Main', targetId: 'gone', color: 'red' }],
    presets: [{ id: 'p1', name: 'Clean', program: 1, group: 'g1' }],
    effects: [{ id: 'fx1', name: 'Delay', cc: 20, group: 'lost' }],
    pad: ['p1', 'p1', 'p1', 'p1', 'p1', 'p1'],
    tracks: {
      t1: {
        id: 't1',
        title: 'Old song',
        hasBacking: false,
        audioName: 'old.mp3',
        audioPath: 'C:\\music\\old.mp3',
        audioDurSec: 30,
        blocks: [
          { id: 'b1', name: '', bars: 4, bpm: 100, sig: [4, 4], presetId: 'p1', overrides: {}, presetVolume: 3 },
          { id: 'b2', name: ' Block 7 ', bars: 4, bpm: 120, sig: [4, 4], presetId: null, overrides: {}, mutedStemIds: ['x'] },
          { id: 'b3', name: 'БЛОК 2', bars: 4, bpm: 120, sig: [4, 4], presetId: null, overrides: {} },
          { id: 'b4', name: 'Название Блока', bars: 4, bpm: 100, sig: [4, 4], presetId: null, overrides: {} },
        ],
        midiCues: [
          { id: 'c1', destinationId: 'old', trigger: 'sometimes', atSec: 5, messages: [{ kind: 'pc', program: 500 }] },
          {
            id: 'c2',
            destinationId: 'old',
            trigger: 'manual',
            messages: [{ kind: 'cc', controller: -4, value: 'x', channel: 40 }],
          },
          { id: 'c3', destinationId: 'old', trigger: 'timeline', messages: [] },
          { name: 'no id', messages: [] },
        ],
        playbackRate: 2,
        breakAfterSec: 700.4,
      },
    },
    setlists: [
      {
        id: 's1',
        name: 'Set',
        trackIds: ['t1', 'gone'],
        modes: [{ id: 'm1', name: 'A', trackOverrides: { t1: { disabledStemIds: ['t1-main'] }, gone: {} } }],
      },
    ],
  };
}

describe('migrateProject', () => {
  it('brings an early document to the current schema', () => {
    const out = migrateProject(legacyDocument());
    const t = out.tracks.t1;
    expect(out.schemaVersion).toBe(3);
    expect(t.audioStems).toEqual([
      {
        id: 't1-main',
        name: 'Основной минус',
        fileName: 'old.mp3',
        path: 'C:\\music\\old.mp3',
        enabled: true,
        volume: 1,
        offsetMs: 0,
        solo: false,
        outputId: 'output-1',
      },
    ]);
    expect(t.hasBacking).toBe(true);
    expect(t.defaultBpm).toBe(120);
    expect(t.defaultSig).toEqual([4, 4]);
    expect(t.blocks.map((b) => b.name)).toEqual(['Блок 1', 'Блок 2', 'Блок 3', 'Блок 4']);
    expect(t.blocks.map((b) => b.startSec)).toEqual([0, 9.6, 17.6, 25.6]);
    expect(t.blocks[0]).not.toHaveProperty('presetVolume');
    expect(t.blocks.map((b) => b.mutedStemIds)).toEqual([[], [], [], []]);
    expect(t.playbackRate).toBe(1.25);
    expect(t.breakAfterSec).toBe(600);
    expect(t.presetControlMode).toBe('automatic');
    expect(out.presetDestinations).toEqual([
      {
        id: 'old',
        name: 'USB MIDI',
        portName: 'USB MIDI',
        channel: 16,
        muteProgram: 128,
        kind: 'midi',
        description: '',
        enabled: true,
        pcDisplayBase: 1,
        deviceProfile: 'generic',
      },
    ]);
    expect(out.presetGroups).toEqual([{ id: 'g1', name: 'Main', targetId: 'old' }]);
    expect(out.effectGroups).toEqual([{ id: 'effect-group-default', name: 'Модификации', targetId: 'old' }]);
    expect(out.effects[0].group).toBe('effect-group-default');
    expect(out.pedalboardBanks!.map((b) => b.presetIds)).toEqual([
      ['p1', 'p1', 'p1', 'p1'],
      ['p1', 'p1', null, null],
    ]);
    expect(out.pedalboardMode).toBe('banks');
    expect(out.setlists[0]).toMatchObject({
      trackIds: ['t1'],
      defaultModeId: 'm1',
      modes: [{ trackOverrides: { t1: { disabledStemIds: ['t1-main'] } } }],
    });
    // The result is a project the rest of the application can rely on.
    expect(validateProject(out)).not.toBeNull();
  });

  // eslint-disable-next-line @typescript-eslint/no-explicit-any -- as above
  it.each<[string, Record<string, any>, string]>([
    ['an early document', legacyDocument(), ''],
    ['an early document with an old port name', legacyDocument(), 'Old port'],
    ['the current sample', sampleProject(), ''],
    ['the empty project with an old port name', EMPTY_PROJECT, 'Port'],
    ['a project with presets and no destinations', { ...sampleProject(), presetDestinations: [] }, ''],
  ])('changes nothing when run again on %s', (_name, doc, port) => {
    const once = migrateProject(doc, port);
    const twice = migrateProject(once, port);
    expect(JSON.stringify(twice)).toBe(JSON.stringify(once));
    expect(twice.presetDestinations.filter((d) => d.id === 'midi-target-default').length).toBeLessThanOrEqual(1);
  });

  it('turns the empty project into one empty bank and nothing else', () => {
    expect(migrateProject(EMPTY_PROJECT)).toEqual({
      ...EMPTY_PROJECT,
      schemaVersion: 3,
      pedalboardBanks: [{ id: 'pedal-bank-1', name: 'Банк 1', presetIds: [null, null, null, null] }],
      pedalboardMode: 'banks',
    });
  });

  it('keeps a classic pedalboard and leaves presets, pad and padMods alone', () => {
    const p = { ...sampleProject(), pedalboardMode: 'classic' as const, pad: ['p1', 'nope'], padMods: ['fx1'] };
    const out = migrateProject(p);
    expect(out.pedalboardMode).toBe('classic');
    expect(out.pad).toEqual(['p1', 'nope']);
    expect(out.presets).toBe(p.presets);
  });
});

describe('migrateTrack', () => {
  const migrated = (extra: Partial<Track> | Record<string, unknown>) => migrateTrack({ ...track('t'), ...extra } as Track);

  it.each<[string, Record<string, unknown>, string]>([
    ['iem', { outputBus: 'iem' }, 'output-2'],
    ['both', { outputBus: 'both' }, '*'],
    ['anything else', { outputBus: 'foh' }, 'output-1'],
    ['an existing outputId', { outputBus: 'iem', outputId: 'output-5' }, 'output-5'],
  ])('maps the old bus %s', (_name, extra, outputId) => {
    const stem = { id: 's', name: 's', fileName: 'f', enabled: true, volume: 1, ...extra };
    const out = migrated({ audioStems: [stem] as never });
    expect(out.audioStems![0].outputId).toBe(outputId);
    expect(out.audioStems![0]).not.toHaveProperty('outputBus');
  });

  it.each<[number[], number]>([
    [[100, 120, 120, 100], 120],
    [[100, 120], 100],
    [[], 120],
  ])('derives the track tempo from block tempos %j', (tempos, expected) => {
    const blocks = tempos.map((bpm, i) => block('b' + i, { bpm }));
    expect(migrated({ defaultBpm: undefined, blocks }).defaultBpm).toBe(expected);
  });

  it.each<[string, unknown, number, unknown, number]>([
    ['over the range', 2, 1.25, 700.4, 600],
    ['under the range', 0.3, 0.5, -3, 0],
    ['absent', undefined, 1, undefined, 0],
  ])('clamps rate and break %s', (_n, rate, expectedRate, brk, expectedBreak) => {
    const out = migrated({ playbackRate: rate, breakAfterSec: brk });
    expect([out.playbackRate, out.breakAfterSec]).toEqual([expectedRate, expectedBreak]);
  });

  it.each<[number, (number | undefined)[], number[]]>([
    [30, [undefined, undefined, undefined, undefined], [0, 8, 16, 24]],
    [10, [undefined, undefined, undefined, undefined], [0, 8, 10, 10]],
    [30, [undefined, 12, undefined, undefined], [0, 12, 20, 28]],
  ])('lays %d s of audio over blocks with starts %j', (dur, starts, expected) => {
    const blocks = starts.map((s, i) => block('b' + i, s === undefined ? {} : { startSec: s }));
    expect(migrated({ audioDurSec: dur, blocks }).blocks.map((b) => b.startSec)).toEqual(expected);
  });

  it('leaves start times alone without audio', () => {
    expect(migrated({ blocks: [block('b')] }).blocks[0]).not.toHaveProperty('startSec');
  });
});

describe('renumberBlocks', () => {
  it('renames only default-looking names, by position', () => {
    const names = ['', ' Block 7 ', 'БЛОК 2', 'Название Блока', 'Блок A', 'Intro', 'block name', '12'];
    const blocks = names.map((name, i) => block('b' + i, { name }));
    expect(renumberBlocks(blocks, 'Блок').map((b) => b.name)).toEqual([
      'Блок 1',
      'Блок 2',
      'Блок 3',
      'Блок 4',
      'Блок A',
      'Intro',
      'Блок 7',
      'Блок 8',
    ]);
    expect(renumberBlocks([block('x', { name: 'Block 3' })], 'Block')[0].name).toBe('Block 1');
  });
});

describe('normalizePresetDestinations', () => {
  it('renames companion destinations by their count', () => {
    const out = normalizePresetDestinations(
      {
        presetDestinations: [
          { id: 'a', name: 'Rack A', kind: 'mixloft', enabled: false },
          { id: 'm', name: 'Pedal', kind: 'midi', portName: 'P', channel: 1, enabled: true },
          { id: 'b', name: 'Rack B', kind: 'mixloft', mixoTargetId: 'rack-2' },
        ] as never,
      },
      '',
    );
    expect(out.presetDestinations.map((d) => [d.name, d.enabled, d.mixoTargetId])).toEqual([
      ['Mixloft', false, 'default'],
      ['Pedal', true, undefined],
      ['Mixloft 2', true, 'rack-2'],
    ]);
  });

  it.each<[string, Partial<Project>, string, object[]]>([
    [
      'presets and no stored port',
      { presets: [{ id: 'p', name: 'p', program: 1, group: 'g' }] },
      '',
      [{ name: 'MIDI', enabled: false, portName: '' }],
    ],
    ['an old port name alone', {}, 'Port 1', [{ name: 'Port 1', enabled: true, portName: 'Port 1' }]],
    ['nothing at all', {}, '', []],
    ['an existing destination', { presetDestinations: sampleProject().presetDestinations }, 'Port 1', [{ id: 'd1' }]],
  ])('adds the default MIDI destination for %s only when needed', (_n, project, port, expected) => {
    const out = normalizePresetDestinations(project, port).presetDestinations;
    expect(out).toHaveLength(expected.length);
    expected.forEach((e, i) => expect(out[i]).toMatchObject(e));
    if (out[0]?.id === 'midi-target-default') expect(out[0]).toMatchObject({ kind: 'midi', channel: 1, pcDisplayBase: 1 });
  });

  it('clamps MIDI numbers to the profile and repairs group links', () => {
    const out = normalizePresetDestinations(
      {
        presetDestinations: [
          {
            id: 'd',
            name: '',
            kind: 'midi',
            portName: '',
            channel: 'x',
            muteProgram: 150.4,
            deviceProfile: 'mvave-mk300',
            sceneController: 200,
            pcDisplayBase: 0,
          },
        ] as never,
        presetGroups: [
          { id: 'g1', name: 'A', targetId: 'd', parentId: 'g1' },
          { id: 'g2', name: 'B', targetId: 'd', parentId: 'g1' },
          { id: 'g3', name: 'C', targetId: 'd', parentId: 'missing' },
          { name: 'no id' },
        ] as never,
      },
      '',
    );
    expect(out.presetDestinations[0]).toMatchObject({
      name: 'MIDI',
      enabled: false,
      channel: 1,
      muteProgram: 150,
      sceneController: 127,
      pcDisplayBase: 0,
    });
    expect(out.presetGroups).toEqual([
      { id: 'g1', name: 'A', targetId: 'd' },
      { id: 'g2', name: 'B', targetId: 'd', parentId: 'g1' },
      { id: 'g3', name: 'C', targetId: 'd' },
    ]);
  });
});

describe('normalizeEffectGroups', () => {
  it('repairs targets, groups and parents', () => {
    const out = normalizeEffectGroups({
      presetDestinations: sampleProject().presetDestinations,
      effectGroups: [
        { id: 'e1', name: 'A', targetId: 'nowhere', parentId: 'e9' },
        { id: 'e2', targetId: 'd1', parentId: 'e1' },
      ] as never,
      effects: [{ id: 'fx', name: 'x', cc: 1, group: 'e9' }],
    });
    expect(out.effectGroups).toEqual([
      { id: 'e1', name: 'A', targetId: 'd1' },
      { id: 'e2', name: '', targetId: 'd1', parentId: 'e1' },
    ]);
    expect(out.effects[0].group).toBe('e1');
  });
});

describe('projectBanks', () => {
  it('normalises stored banks to four slots with ids and names', () => {
    const banks = projectBanks({ pedalboardBanks: [{ id: '', name: ' ', presetIds: ['a', 5, null, 'b', 'c'] }] as never });
    expect(banks).toEqual([{ id: 'pedal-bank-1', name: 'Банк 1', presetIds: ['a', null, null, 'b'] }]);
  });

  it.each([
    ['Банк 1', 'Bank 1'],
    ['Банк 12', 'Bank 12'],
    ['Банк для вечера', 'Банк для вечера'],
    ['Банк 2 (запас)', 'Банк 2 (запас)'],
  ])('%s is shown in English as %s', (name, shown) => expect(bankLabel(name, 'Bank')).toBe(shown));
});

describe('normalizeMidiCues', () => {
  it('times timeline cues, fixes triggers and clamps messages', () => {
    const cues = normalizeMidiCues(legacyDocument().tracks.t1);
    expect(cues).toEqual([
      {
        id: 'c1',
        destinationId: 'old',
        trigger: 'timeline',
        messages: [{ kind: 'pc', program: 159 }],
        name: '',
        behavior: 'state',
      },
      {
        id: 'c2',
        trigger: 'manual',
        messages: [{ kind: 'cc', controller: 0, value: 0, channel: 16 }],
        name: '',
        destinationId: 'old',
        behavior: 'state',
        manualBehavior: 'hold',
      },
      { id: 'c3', trigger: 'timeline', messages: [], name: '', destinationId: 'old', behavior: 'state' },
    ]);
  });

  it('keeps blockId only for block cues', () => {
    const cues = normalizeMidiCues({
      midiCues: [
        { id: 'a', name: 'a', destinationId: 'd', trigger: 'block', blockId: 'b1', messages: [] },
        { id: 'b', name: 'b', destinationId: 'd', trigger: 'play', blockId: 'b1', messages: [] },
      ],
    });
    expect(cues.map((c) => c.blockId)).toEqual(['b1', undefined]);
  });

  // A cue must never gain a time it did not have: an untimed cue given 0 s fires at the song start.
  it.each<[string, Record<string, unknown>, number | undefined]>([
    ['an unknown trigger, with a stored time', { trigger: 'sometimes', atSec: 5 }, undefined],
    ['a missing trigger', {}, undefined],
    ['a timeline cue without a time', { trigger: 'timeline' }, undefined],
    ['a timeline cue with a negative time', { trigger: 'timeline', atSec: -3 }, 0],
    ['a timeline cue whose time is text', { trigger: 'timeline', atSec: '5' }, 0],
    ['a timeline cue at 7.5 s', { trigger: 'timeline', atSec: 7.5 }, 7.5],
    ['a play cue with a stored time', { trigger: 'play', atSec: 4 }, undefined],
  ])('%s keeps its time as stored, and a second pass changes nothing', (_name, fields, atSec) => {
    const once = normalizeMidiCues({ midiCues: [{ id: 'c', destinationId: 'd', messages: [], ...fields }] as never });
    expect(once).toHaveLength(1);
    expect(once[0].atSec).toBe(atSec);
    expect('atSec' in once[0]).toBe(atSec !== undefined);
    expect(normalizeMidiCues({ midiCues: once })).toEqual(once);
  });
});

describe('dropMissingPresets', () => {
  it('clears blocks, pad, bank slots and mode references to deleted presets', () => {
    const p = sampleProject();
    p.presets = p.presets.filter((x) => x.id !== 'p2');
    p.pad = ['p1', 'p2'];
    p.setlists[0].modes![0].trackOverrides.t1 = { blockPresetIds: { b1: 'p2' } };
    const out = dropMissingPresets(p);
    expect(out.tracks.t1.blocks.map((b) => b.presetId)).toEqual(['p1', null]);
    expect(out.pad).toEqual(['p1']);
    expect(out.pedalboardBanks![0].presetIds).toEqual(['p1', null, null, null]);
    expect(out.setlists[0].modes![0].trackOverrides).toEqual({});
  });
});

describe('portable form and local paths', () => {
  it('strips local paths and cleans modes', () => {
    const p = sampleProject();
    p.setlists[0].trackIds = ['t2'];
    const out = serializeProjectForStorage(p);
    expect(JSON.stringify(out)).not.toMatch(/"(audioPath|path)"/);
    expect(out.tracks.t1.audioName).toBe('song.wav');
    expect(out.setlists[0].modes![0].trackOverrides).toEqual({});
    expect(p.tracks.t1.audioPath).toBe('/music/song.wav');
  });

  it('re-attaches every path whose file name is unique in the project', () => {
    const p = sampleProject();
    const back = withLocalAudioPaths(serializeProjectForStorage(p), p);
    expect(back.tracks).toEqual(p.tracks);
  });

  it('matches file names without regard to case, the last local file winning', () => {
    const current = sampleProject();
    current.tracks.t2 = track('t2', {
      audioStems: [{ id: 'x', name: 'x', fileName: 'SONG.WAV', path: '/other/SONG.WAV', enabled: true, volume: 1 }],
    });
    const back = withLocalAudioPaths(serializeProjectForStorage(sampleProject()), current);
    expect(back.tracks.t1.audioStems![0].path).toBe('/other/SONG.WAV');
  });

  it('attaches downloaded files to stems and to the track by name', () => {
    const portable = serializeProjectForStorage(sampleProject());
    delete portable.tracks.t1.audioName;
    const out = attachAudioPaths(portable, new Map([['Song.WAV', '/lib/Song.WAV']]));
    expect(out.tracks.t1.audioStems!.map((s) => s.path)).toEqual(['/lib/Song.WAV', undefined]);
    expect(out.tracks.t1.audioPath).toBe('/lib/Song.WAV');
    expect(out.tracks.t2).not.toHaveProperty('audioPath');
  });
});
