import { describe, expect, it } from 'vitest';
import { block, sampleProject, track } from '../fixtures';
import type { Project, Track } from '../model';
import {
  addBlock,
  addBlockMod,
  addExistingTrack,
  addMode,
  addPresetGroup,
  addStems,
  assignBridgeTargets,
  availableModsForBlock,
  commitBlockName,
  confirmationFor,
  createSetlist,
  deleteBlock,
  deleteMode,
  deletePreset,
  deletePresetGroup,
  deleteSetlist,
  deleteTrackEverywhere,
  duplicateBlock,
  initialEditorState,
  newTrack,
  removeAllAudio,
  removeBlockMod,
  removeFromSetlist,
  removeStem,
  reorderBlocks,
  reorderStems,
  replaceProject,
  selectMode,
  setBlockBars,
  setBreakAfter,
  setEffects,
  setPlaybackRate,
  setPresetControlMode,
  setStemEnabled,
  setTrackMeter,
  setTrackTempo,
  splitBlockAt,
  toggleBlockMod,
  toggleBlockStemMute,
  toggleTrackLoop,
  updateStem,
  updateTrack,
  type EditorState,
} from './index';
import { validateProject } from '../validate';

const NOW = 1_700_000_000_000;

function stateOf(project: Project = sampleProject(), locked: string[] = []): EditorState {
  return initialEditorState(project, {}, locked);
}

/** A song laid out on its audio: blocks of 2 s bars (120 bpm, 4/4). */
function laidOut(starts: number[], audioDurSec: number, bars: number[] = starts.map(() => 2)): Project {
  const p = sampleProject();
  p.tracks.t1 = {
    ...p.tracks.t1,
    audioDurSec,
    blocks: starts.map((startSec, i) => block('b' + (i + 1), { name: 'Part ' + (i + 1), startSec, bars: bars[i] })),
  };
  return p;
}

const t1 = (s: EditorState): Track => s.project.tracks.t1;

describe('start and replacement', () => {
  it("opens the first set list, its first existing song and that song's first block", () => {
    const p = sampleProject();
    p.setlists[0].trackIds = ['missing', 't2', 't1'];
    expect(stateOf(p)).toMatchObject({ setlistId: 's1', trackId: 't2', blockId: 'b1' });
  });

  it('migrates a replacing project and starts over at its first set list', () => {
    const incoming = { ...sampleProject(), setlists: [{ id: 'x', name: 'X', trackIds: ['t2'] }] };
    const s = replaceProject({ ...stateOf(), waveformStems: { t1: 's2' } }, incoming);
    expect(s).toMatchObject({ setlistId: 'x', trackId: 't2', blockId: 'b1', waveformStems: {} });
    expect(s.project.setlists[0].modes).toEqual([]);
    expect(s.project.pedalboardMode).toBe('banks');
  });
});

describe('set lists and modes', () => {
  it('creates a set list with its base mode as default and makes it current', () => {
    const s = createSetlist(stateOf(), { now: NOW });
    expect(s.project.setlists[1]).toEqual({
      id: 's' + NOW,
      name: 'Новый сет',
      trackIds: [],
      modes: [{ id: 'mode-' + NOW.toString(36), name: 'Базовые настройки', trackOverrides: {} }],
      defaultModeId: 'mode-' + NOW.toString(36),
    });
    expect(s).toMatchObject({ setlistId: 's' + NOW, trackId: null, blockId: null });
  });

  it('deletes the current set list and opens the next one', () => {
    const p = sampleProject();
    p.setlists.push({ id: 's2', name: 'Two', trackIds: ['t2'] });
    const s = deleteSetlist(stateOf(p), 's1');
    expect(s.project.setlists.map((x) => x.id)).toEqual(['s2']);
    expect(s).toMatchObject({ setlistId: 's2', trackId: 't2' });
    expect(Object.keys(s.project.tracks)).toEqual(['t1', 't2']);
  });

  it.each<[string, string | undefined, string]>([
    ['without a default becomes the default', undefined, 'mode-x'],
    ['with a default keeps it', 'm1', 'm1'],
  ])('adding a mode to a set list %s', (_n, defaultModeId, expected) => {
    const p = sampleProject();
    if (defaultModeId === undefined) delete p.setlists[0].defaultModeId;
    const s = addMode(stateOf(p), '  Acoustic ', { now: parseInt('x', 36) });
    expect(s.project.setlists[0].modes!.map((m) => m.name)).toEqual(['Base', 'Acoustic']);
    expect(s.project.setlists[0].defaultModeId).toBe(expected);
    expect(s.modeSelections).toEqual({ s1: 'mode-x' });
    expect(addMode(stateOf(p), '   ')).toEqual(stateOf(p));
  });

  it('deletes the active mode and moves default and selection to the first remaining one', () => {
    let s = addMode(stateOf(), 'Second', { now: 1 });
    s = selectMode(s, 's1', 'm1');
    s = deleteMode(s);
    expect(s.project.setlists[0].modes!.map((m) => m.id)).toEqual(['mode-1']);
    expect(s.project.setlists[0].defaultModeId).toBe('mode-1');
    expect(s.modeSelections.s1).toBe('mode-1');
    s = deleteMode(s);
    expect(s.project.setlists[0]).not.toHaveProperty('defaultModeId');
    expect(s.modeSelections.s1).toBe('');
  });

  it('switches a stem in the active mode, or on the stem itself with song settings', () => {
    const inMode = setStemEnabled(stateOf(), 't1', 's1', false);
    expect(t1(inMode).audioStems![0].enabled).toBe(true);
    expect(inMode.project.setlists[0].modes![0].trackOverrides.t1).toEqual({ disabledStemIds: ['s2', 's1'] });
    const own = setStemEnabled(selectMode(stateOf(), 's1', '__song_settings__'), 't1', 's1', false);
    expect(t1(own).audioStems![0].enabled).toBe(false);
    expect(setStemEnabled(stateOf(), 't1', 'nope', false)).toEqual(stateOf());
  });
});

describe('songs', () => {
  it('adds a new song to the current set list and opens it', () => {
    const s = newTrack(stateOf(), { now: NOW });
    const id = 't' + NOW;
    expect(s.project.tracks[id]).toEqual({
      id,
      title: 'Без названия',
      hasBacking: false,
      audioStems: [],
      playbackRate: 1,
      defaultBpm: 120,
      defaultSig: [4, 4],
      breakAfterSec: 0,
      blocks: [
        {
          id: 'b' + NOW,
          name: 'Блок 1',
          bars: 8,
          bpm: 120,
          sig: [4, 4],
          presetId: null,
          presetLeadSec: 0,
          overrides: {},
          mutedStemIds: [],
        },
      ],
    });
    expect(s.project.setlists[0].trackIds).toEqual(['t1', 't2', id]);
    expect(s).toMatchObject({ trackId: id, blockId: 'b' + NOW });
    expect(validateProject(s.project)).not.toBeNull();
  });

  it('adds an existing song once', () => {
    const p = sampleProject();
    p.tracks.t3 = track('t3');
    const s = addExistingTrack(stateOf(p), 't3');
    expect(s.project.setlists[0].trackIds).toEqual(['t1', 't2', 't3']);
    expect(s.trackId).toBe('t3');
    expect(addExistingTrack(s, 't3')).toBe(s);
  });

  function twoSetlists(): Project {
    const p = sampleProject();
    p.setlists.push({
      id: 's2',
      name: 'Two',
      trackIds: ['t1'],
      modes: [{ id: 'm2', name: 'M', trackOverrides: { t1: { disabledStemIds: ['s1'] } } }],
    });
    return p;
  }

  it('removes a song from the current set list and its modes only', () => {
    const s = removeFromSetlist(stateOf(twoSetlists()), 't1');
    expect(s.project.setlists[0].trackIds).toEqual(['t2']);
    expect(s.project.setlists[0].modes![0].trackOverrides).toEqual({});
    expect(s.project.setlists[1].modes![0].trackOverrides).toHaveProperty('t1');
    expect(s.project.tracks).toHaveProperty('t1');
    expect(s).toMatchObject({ trackId: 't2', blockId: 'b1' });
  });

  it('deletes a song everywhere', () => {
    const s = deleteTrackEverywhere({ ...stateOf(twoSetlists()), waveformStems: { t1: 's1' } }, 't1');
    expect(s.project.tracks).not.toHaveProperty('t1');
    expect(s.project.setlists.map((x) => x.trackIds)).toEqual([['t2'], []]);
    expect(s.project.setlists.map((x) => x.modes![0].trackOverrides)).toEqual([{}, {}]);
    expect(s.waveformStems).toEqual({});
    expect(s.trackId).toBe('t2');
  });
});

describe('track fields', () => {
  it('changes the blocks that followed the old tempo and meter only', () => {
    const p = sampleProject();
    p.tracks.t1.blocks = [block('a', { bpm: 120 }), block('b', { bpm: 140, sig: [3, 4] }), block('c', { bpm: 120 })];
    let s = setTrackTempo(stateOf(p), 't1', 100);
    expect(t1(s).blocks.map((b) => b.bpm)).toEqual([100, 140, 100]);
    expect(t1(s).defaultBpm).toBe(100);
    s = setTrackMeter(s, 't1', [6, 8]);
    expect(t1(s).blocks.map((b) => b.sig)).toEqual([
      [6, 8],
      [3, 4],
      [6, 8],
    ]);
  });

  it.each<[number, number]>([
    [0.777, 0.78],
    [2, 1.25],
    [0.1, 0.5],
  ])('holds the playback rate %d as %d', (rate, expected) => {
    expect(t1(setPlaybackRate(stateOf(), 't1', rate)).playbackRate).toBe(expected);
  });

  it.each<[number | string, number]>([
    ['12.6', 13],
    [700, 600],
    [-5, 0],
    ['abc', 0],
  ])('reads the pause %j as %d', (value, expected) => {
    expect(t1(setBreakAfter(stateOf(), 't1', value)).breakAfterSec).toBe(expected);
  });

  it('picks the start bank when the pedalboard takes over', () => {
    expect(t1(setPresetControlMode(stateOf(), 't1', 'pedalboard')).pedalboardStartBankId).toBe('pedal-bank-1');
  });
});

describe('blocks', () => {
  it('adds a block taking the second half of the last one when laid out on audio', () => {
    const s = addBlock(stateOf(laidOut([0, 20], 60)), 't1', { now: NOW });
    expect(t1(s).blocks.map((b) => [b.name, b.startSec])).toEqual([
      ['Part 1', 0],
      ['Part 2', 20],
      ['Блок 3', 40],
    ]);
    expect(s.blockId).toBe('b' + NOW);
  });

  it("copies the last block's preset into an added block", () => {
    const s = addBlock(stateOf(), 't1', { now: NOW, texts: { block: 'Block' } });
    expect(t1(s).blocks[2]).toMatchObject({ name: 'Block 3', presetId: 'p2', bars: 8, bpm: 120 });
    expect(t1(s).blocks[2]).not.toHaveProperty('startSec');
  });

  it('puts a duplicate half way to the next block', () => {
    const s = duplicateBlock(stateOf(laidOut([10, 20], 60)), 't1', 'b1', { now: NOW });
    expect(t1(s).blocks.map((b) => b.startSec)).toEqual([10, 15, 20]);
    expect(s.blockId).toBe('b' + NOW);
  });

  it('gives two blocks made within one millisecond different ids', () => {
    let s = addBlock(stateOf(), 't1', { now: NOW });
    s = addBlock(s, 't1', { now: NOW });
    expect(validateProject(s.project)).not.toBeNull();
  });

  it('never deletes the only block and moves the selection to the block before', () => {
    const one = stateOf();
    one.project.tracks.t2.blocks = [block('only')];
    expect(deleteBlock(one, 't2', 'only')).toBe(one);
    expect(confirmationFor(one, { kind: 'deleteBlock', trackId: 't2', blockId: 'only' })).toBeNull();

    const three = stateOf(laidOut([0, 8, 16], 30));
    const s = deleteBlock(three, 't1', 'b1');
    expect(t1(s).blocks.map((b) => b.id)).toEqual(['b2', 'b3']);
    expect(s.blockId).toBe('b2');
  });

  it('renumbers default names after a reorder', () => {
    const p = sampleProject();
    p.tracks.t1.blocks = [block('a', { name: 'Блок 1' }), block('b', { name: 'Verse' }), block('c', { name: 'Блок 3' })];
    const s = reorderBlocks(stateOf(p), 't1', 'c', 'a');
    expect(t1(s).blocks.map((b) => b.name)).toEqual(['Блок 1', 'Блок 2', 'Verse']);
  });

  it.each<[number, number[] | null]>([
    [12, [0, 10, 12, 20]],
    [35, null],
  ])('splits at %d s', (t, starts) => {
    const before = stateOf(laidOut([0, 10, 20], 30));
    const s = splitBlockAt(before, 't1', t, { now: NOW });
    if (starts === null) expect(s).toBe(before);
    else expect(t1(s).blocks.map((b) => b.startSec)).toEqual(starts);
  });

  it.each<[string, number[], number, number[], string, number | string, number[], number[]]>([
    // 2 s bars; the last block may start no later than 28.05 - 0.05 = 28 s.
    ['a middle block with room for 10 more bars', [0, 8, 12], 28.05, [4, 2, 2], 'b2', 16, [4, 10, 2], [0, 8, 28]],
    ['a middle block that shrinks', [0, 8, 12], 28.05, [4, 2, 2], 'b1', 1, [1, 2, 2], [0, 2, 6]],
    ['the last block, which ends at the audio end', [0, 8], 30, [4, 2], 'b2', 5, [4, 5], [0, 20]],
    ['an empty input', [0, 8], 30, [4, 2], 'b1', '', [1, 2], [0, 2]],
  ])('sets bars on %s', (_n, starts, dur, bars, blockId, input, expBars, expStarts) => {
    const s = setBlockBars(stateOf(laidOut(starts, dur, bars)), 't1', blockId, input);
    expect(t1(s).blocks.map((b) => b.bars)).toEqual(expBars);
    expect(t1(s).blocks.map((b) => b.startSec)).toEqual(expStarts);
  });

  it('sets only the bars of a song not laid out on audio', () => {
    const s = setBlockBars(stateOf(), 't1', 'b1', 7.6);
    expect(t1(s).blocks.map((b) => [b.bars, b.startSec])).toEqual([
      [8, undefined],
      [4, undefined],
    ]);
  });

  it('names a block left blank by its position', () => {
    const p = sampleProject();
    p.tracks.t1.blocks[1].name = '  ';
    expect(t1(commitBlockName(stateOf(p), 't1', 'b2')).blocks[1].name).toBe('Блок 2');
  });

  it('adds, switches and removes modifications and stem mutes', () => {
    let s = addBlockMod(stateOf(), 't1', 'b2', 'fx1');
    expect(t1(s).blocks[1].overrides).toEqual({ fx1: true });
    s = toggleBlockMod(s, 't1', 'b2', 'fx1');
    expect(t1(s).blocks[1].overrides).toEqual({ fx1: false });
    s = removeBlockMod(s, 't1', 'b2', 'fx1');
    expect(t1(s).blocks[1].overrides).toEqual({});
    s = toggleBlockStemMute(toggleBlockStemMute(s, 't1', 'b2', 's1'), 't1', 'b2', 's2');
    expect(t1(s).blocks[1].mutedStemIds).toEqual(['s1', 's2']);
  });

  it("offers the modifications of the preset's destination that the block lacks", () => {
    const p = sampleProject();
    p.presetDestinations.push({ ...p.presetDestinations[0], id: 'd2' });
    p.effectGroups.push({ id: 'eg2', name: 'Other', targetId: 'd2' });
    p.effects.push({ id: 'fx2', name: 'Far', cc: 1, group: 'eg2' }, { id: 'fx3', name: 'Near', cc: 2, group: 'eg1' });
    expect(availableModsForBlock(p, p.tracks.t1.blocks[0]).map((e) => e.id)).toEqual(['fx3']);
    expect(availableModsForBlock(p, { ...p.tracks.t1.blocks[0], presetId: null })).toEqual([]);
  });
});

describe('stems', () => {
  it('replaces all stems with picked files', () => {
    const s = addStems(stateOf(laidOut([0, 8], 30)), 't1', [{ fileName: 'a.flac', path: '/x/a.flac' }, { fileName: 'b.wav' }], {
      replace: true,
      outputId: '*',
      now: NOW,
    });
    const t = t1(s);
    expect(t.audioStems).toEqual([
      {
        id: `stem-${NOW}-0`,
        name: 'a',
        fileName: 'a.flac',
        path: '/x/a.flac',
        enabled: true,
        solo: false,
        volume: 1,
        offsetMs: 0,
        outputId: '*',
      },
      { id: `stem-${NOW}-1`, name: 'b', fileName: 'b.wav', enabled: true, solo: false, volume: 1, offsetMs: 0, outputId: '*' },
    ]);
    expect(t).toMatchObject({ hasBacking: true, audioName: 'a.flac', audioPath: '/x/a.flac' });
    expect(t).not.toHaveProperty('audioDurSec');
  });

  it('lets the file names and paths follow the first stem', () => {
    const s = reorderStems(stateOf(), 't1', 's2', 's1');
    expect(t1(s)).toMatchObject({ audioName: 'click.wav', audioPath: '/music/click.wav' });
  });

  it('removes a stem everywhere, and the layout with the last one', () => {
    const p = laidOut([0, 8], 30);
    p.tracks.t1.blocks[0].mutedStemIds = ['s1', 's2'];
    let s = removeStem({ ...stateOf(p), waveformStems: { t1: 's1' } }, 't1', 's1');
    expect(t1(s).blocks[0].mutedStemIds).toEqual(['s2']);
    expect(t1(s)).toMatchObject({ audioName: 'click.wav', hasBacking: true, audioDurSec: 30 });
    expect(s.waveformStems).toEqual({ t1: 's2' });
    s = removeStem(s, 't1', 's2');
    expect(t1(s).hasBacking).toBe(false);
    expect(t1(s)).not.toHaveProperty('audioName');
    expect(t1(s)).not.toHaveProperty('audioDurSec');
    expect(t1(s).blocks.map((b) => b.startSec)).toEqual([undefined, undefined]);
  });

  it('removes all audio but keeps the blocks', () => {
    const t = t1(removeAllAudio(stateOf(laidOut([0, 8], 30)), 't1'));
    expect(t).toMatchObject({ hasBacking: false, audioStems: [] });
    for (const key of ['audioName', 'audioPath', 'audioDurSec']) expect(t).not.toHaveProperty(key);
    expect(t.blocks[0]).not.toHaveProperty('startSec');
    expect(t.blocks[0]).not.toHaveProperty('mutedStemIds');
  });
});

describe('locked songs', () => {
  const locked = () => stateOf(laidOut([0, 8], 30), ['t1']);
  it.each<[string, (s: EditorState) => EditorState]>([
    ['loop toggle', (s) => toggleTrackLoop(s, 't1')],
    ['title', (s) => updateTrack(s, 't1', { title: 'x' })],
    ['tempo', (s) => setTrackTempo(s, 't1', 90)],
    ['rate', (s) => setPlaybackRate(s, 't1', 0.8)],
    ['add block', (s) => addBlock(s, 't1')],
    ['duplicate block', (s) => duplicateBlock(s, 't1', 'b1')],
    ['delete block', (s) => deleteBlock(s, 't1', 'b1')],
    ['split', (s) => splitBlockAt(s, 't1', 3)],
    ['bars', (s) => setBlockBars(s, 't1', 'b1', 3)],
    ['modification', (s) => addBlockMod(s, 't1', 'b2', 'fx1')],
    ['stem switch', (s) => setStemEnabled(s, 't1', 's1', false)],
    ['stem volume', (s) => updateStem(s, 't1', 's1', { volume: 0.2 })],
    ['stem removal', (s) => removeStem(s, 't1', 's1')],
    ['audio removal', (s) => removeAllAudio(s, 't1')],
    ['added stems', (s) => addStems(s, 't1', [{ fileName: 'x.wav' }])],
    ['delete everywhere', (s) => deleteTrackEverywhere(s, 't1')],
  ])('ignore %s', (_n, op) => {
    const s = locked();
    expect(op(s)).toBe(s);
  });

  it('still take forced patches and removal from a set list', () => {
    const s = locked();
    expect(t1(setPlaybackRate(s, 't1', 0.8, { force: true })).playbackRate).toBe(0.8);
    expect(removeFromSetlist(s, 't1').project.setlists[0].trackIds).toEqual(['t2']);
    expect(confirmationFor(s, { kind: 'deleteTrack', trackId: 't1' })).toBeNull();
  });
});

describe('library', () => {
  it('moves the presets of a deleted group and its sub-groups to its parent', () => {
    const p = sampleProject();
    p.presetGroups.push(
      { id: 'g2', name: 'Mid', targetId: 'd1', parentId: 'g1' },
      { id: 'g3', name: 'Sub A', targetId: 'd1', parentId: 'g2' },
      { id: 'g4', name: 'Sub B', targetId: 'd1', parentId: 'g2' },
    );
    p.presets = [
      { id: 'p1', name: 'a', program: 1, group: 'g3' },
      { id: 'p2', name: 'b', program: 2, group: 'g4' },
    ];
    const s = deletePresetGroup(stateOf(p), 'g2');
    expect(s.project.presetGroups.map((g) => g.id)).toEqual(['g1']);
    expect(s.project.presets.map((x) => x.group)).toEqual(['g1', 'g1']);
  });

  it('deletes the presets of the last group and clears their uses', () => {
    const s = deletePresetGroup(stateOf(), 'g1');
    expect(s.project.presets).toEqual([]);
    expect(t1(s).blocks.map((b) => b.presetId)).toEqual([null, null]);
    expect(s.project.pedalboardBanks![0].presetIds).toEqual([null, null, null, null]);
  });

  it('clears a deleted preset from blocks', () => {
    expect(t1(deletePreset(stateOf(), 'p2')).blocks.map((b) => b.presetId)).toEqual(['p1', null]);
  });

  it("places a sub-group under its parent's destination", () => {
    const s = addPresetGroup(stateOf(), 'Sub', 'elsewhere', 'g1', { now: NOW });
    expect(s.project.presetGroups[1]).toEqual({ id: 'g' + NOW, name: 'Sub', targetId: 'd1', parentId: 'g1' });
  });

  it('drops block and pad modifications that no longer exist', () => {
    const p = sampleProject();
    p.padMods = ['fx1'];
    const s = setEffects(stateOf(p), [], []);
    expect(t1(s).blocks[0].overrides).toEqual({});
    expect(s.project.padMods).toEqual([]);
  });

  it('hosts a MIDI destination on the one companion target with its port', () => {
    const s = stateOf();
    const one = assignBridgeTargets(s, [
      { id: 'rack-1', midiPort: 'Port A' },
      { id: 'rack-2', midiPort: 'Other' },
    ]);
    expect(one.project.presetDestinations[0].mixoBridgeTargetId).toBe('rack-1');
    expect(assignBridgeTargets(one, [{ id: 'rack-3', midiPort: 'Port A' }])).toBe(one);
    expect(
      assignBridgeTargets(s, [
        { id: 'a', midiPort: 'Port A' },
        { id: 'b', midiPort: 'Port A' },
      ]),
    ).toBe(s);
  });
});
