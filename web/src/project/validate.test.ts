import { describe, expect, it } from 'vitest';
import { sampleProject } from './fixtures';
import { blockDuration } from './model';
import { validateProject } from './validate';

// eslint-disable-next-line @typescript-eslint/no-explicit-any -- documents broken on purpose
type Doc = Record<string, any>;

function variant(change: (p: Doc) => void): Doc {
  const p = structuredClone(sampleProject()) as Doc;
  change(p);
  return p;
}

describe('validateProject', () => {
  it('accepts a valid project and returns a fresh top level at version 3', () => {
    const input = variant((p) => {
      p.schemaVersion = 1;
      p.extra = 'dropped';
      p.tracks.t1.blocks[0].customField = 'kept';
    });
    const out = validateProject(input)!;
    expect(out).not.toBeNull();
    expect(out.schemaVersion).toBe(3);
    expect(out).not.toHaveProperty('extra');
    expect((out.tracks.t1.blocks[0] as Doc).customField).toBe('kept');
    expect(Object.keys(out.tracks)).toEqual(['t1', 't2']);
  });

  it.each<[string, (p: Doc) => void]>([
    ['no schemaVersion (version 0)', (p) => delete p.schemaVersion],
    ['null schemaVersion', (p) => (p.schemaVersion = null)],
    ['null top-level list', (p) => (p.presets = null)],
    ['absent pedalboard members', (p) => (delete p.pedalboardBanks, delete p.pad, delete p.padMods, delete p.pedalboardMode)],
    ['track without artist', (p) => delete p.tracks.t1.artist],
    ['bars 0.5', (p) => (p.tracks.t1.blocks[0].bars = 0.5)],
    ['group with empty parentId', (p) => (p.presetGroups[0].parentId = '')],
    [
      'timeline cue without atSec',
      (p) => (p.tracks.t1.midiCues[0] = { ...p.tracks.t1.midiCues[0], trigger: 'timeline', blockId: undefined }),
    ],
    [
      'program 150 under an MK-300 destination via a sub-group',
      (p) => {
        p.presetDestinations[0].deviceProfile = 'mvave-mk300';
        p.presetGroups.push({ id: 'g2', name: 'Sub', targetId: 'd1', parentId: 'g1' });
        p.presets[0] = { ...p.presets[0], program: 150, group: 'g2' };
      },
    ],
    [
      'null block presetId and bank slot',
      (p) => ((p.tracks.t1.blocks[0].presetId = null), (p.pedalboardBanks[0].presetIds[0] = null)),
    ],
    [
      'a track whose id is a prototype member name',
      (p) => {
        p.tracks = JSON.parse('{"__proto__": {"id":"__proto__","title":"x","hasBacking":false,"blocks":[]}}');
        p.setlists = [];
      },
    ],
  ])('accepts %s', (_name, change) => {
    expect(validateProject(variant(change))).not.toBeNull();
  });

  it.each<[string, (p: Doc) => void]>([
    ['schemaVersion 4', (p) => (p.schemaVersion = 4)],
    ['schemaVersion 2.5', (p) => (p.schemaVersion = 2.5)],
    ['schemaVersion "3"', (p) => (p.schemaVersion = '3')],
    ['empty tracks', (p) => ((p.tracks = {}), (p.setlists = []))],
    ['tracks as an array', (p) => (p.tracks = [])],
    ['artist null', (p) => (p.tracks.t1.artist = null)],
    ['pad null', (p) => (p.pad = null)],
    ['pedalboardBanks null', (p) => (p.pedalboardBanks = null)],
    ['pedalboardMode other', (p) => (p.pedalboardMode = 'grid')],
    ['track under another key', (p) => (p.tracks.t2.id = 'tX')],
    ['sig [4, 4.5]', (p) => (p.tracks.t1.blocks[0].sig = [4, 4.5])],
    ['sig [4]', (p) => (p.tracks.t1.blocks[0].sig = [4])],
    ['override value not boolean', (p) => (p.tracks.t1.blocks[0].overrides.fx1 = 1)],
    ['presetLeadSec 11', (p) => (p.tracks.t1.blocks[0].presetLeadSec = 11)],
    ['stem without volume', (p) => delete p.tracks.t1.audioStems[0].volume],
    ['program 150 on a generic destination', (p) => (p.presets[0].program = 150)],
    ['program 161 on an MK-300', (p) => ((p.presetDestinations[0].deviceProfile = 'mvave-mk300'), (p.presets[0].program = 161))],
    ['muteProgram 150 on a generic destination', (p) => (p.presetDestinations[0].muteProgram = 150)],
    ['unknown device profile', (p) => (p.presetDestinations[0].deviceProfile = 'other')],
    ['MIDI destination without channel', (p) => delete p.presetDestinations[0].channel],
    [
      'companion destination without target id',
      (p) => (p.presetDestinations[0] = { id: 'd1', name: 'M', enabled: true, kind: 'mixloft' }),
    ],
    ['duplicate preset ids', (p) => (p.presets[1].id = 'p1')],
    ['duplicate block ids', (p) => (p.tracks.t1.blocks[1].id = 'b1')],
    ['group targeting an unknown destination', (p) => (p.effectGroups[0].targetId = 'nowhere')],
    ['group that is its own parent', (p) => (p.presetGroups[0].parentId = 'g1')],
    [
      'two groups naming each other as parents',
      (p) => {
        p.presetGroups = [
          { id: 'g1', name: 'A', targetId: 'd1', parentId: 'g2' },
          { id: 'g2', name: 'B', targetId: 'd1', parentId: 'g1' },
        ];
      },
    ],
    ['preset in an unknown group', (p) => (p.presets[0].group = 'gX')],
    ['effect in an unknown group', (p) => (p.effects[0].group = 'gX')],
    ['cue naming an unknown destination', (p) => (p.tracks.t1.midiCues[0].destinationId = 'dX')],
    ['block cue without blockId', (p) => delete p.tracks.t1.midiCues[0].blockId],
    ['block cue naming a block of another track', (p) => (p.tracks.t1.midiCues[0].blockId = 'bX')],
    ['message kind other than pc or cc', (p) => (p.tracks.t1.midiCues[0].messages = [{ kind: 'note', note: 60 }])],
    ['pc program 160', (p) => (p.tracks.t1.midiCues[0].messages = [{ kind: 'pc', program: 160 }])],
    ['message channel 0', (p) => (p.tracks.t1.midiCues[0].messages = [{ kind: 'cc', controller: 1, value: 1, channel: 0 }])],
    ['defaultModeId naming no mode', (p) => (p.setlists[0].defaultModeId = 'mX')],
    ['duplicate mode ids', (p) => p.setlists[0].modes.push({ id: 'm1', name: 'Again', trackOverrides: {} })],
    ['override for a track not in the set list', (p) => (p.setlists[0].trackIds = ['t2'])],
    ['override for a missing track', (p) => (p.setlists[0].modes[0].trackOverrides.tX = {})],
    ['override naming a foreign stem', (p) => (p.setlists[0].modes[0].trackOverrides.t1.enabledStemIds = ['sX'])],
    [
      'override block preset naming a missing preset',
      (p) => (p.setlists[0].modes[0].trackOverrides.t1.blockPresetIds = { b1: 'pX' }),
    ],
    [
      'override block preset naming a missing block',
      (p) => (p.setlists[0].modes[0].trackOverrides.t1.blockPresetIds = { bX: null }),
    ],
    [
      'a set list id that is a prototype member name',
      (p) => ((p.setlists[0].trackIds = ['t1', 'toString']), (p.setlists[0].modes[0].trackOverrides.toString = {})),
    ],
  ])('rejects %s', (_name, change) => {
    expect(validateProject(variant(change))).toBeNull();
  });

  it.each([null, [], 'text', 3])('rejects the non-object %j', (value) => {
    expect(validateProject(value)).toBeNull();
  });

  it('can skip the at-least-one-track rule', () => {
    const p = variant((p) => ((p.tracks = {}), (p.setlists = [])));
    expect(validateProject(p, { requireTracks: false })).not.toBeNull();
  });
});

describe('blockDuration', () => {
  it.each([
    [{ bars: 4, bpm: 120, sig: [4, 4] as [number, number] }, 8],
    [{ bars: 1, bpm: 300, sig: [1, 16] as [number, number] }, 0.1],
    [{ bars: 2, bpm: 90, sig: [6, 8] as [number, number] }, 4],
  ])('%j lasts %d s', (b, seconds) => {
    expect(blockDuration(b)).toBeCloseTo(seconds, 9);
  });
});
