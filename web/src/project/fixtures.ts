// Shared test data: a small, valid, already migrated project.

import type { Block, Project, Track } from './model';

export function block(id: string, extra: Partial<Block> = {}): Block {
  return { id, name: 'Intro', bars: 4, bpm: 120, sig: [4, 4], presetId: null, overrides: {}, mutedStemIds: [], ...extra };
}

export function track(id: string, extra: Partial<Track> = {}): Track {
  return {
    id,
    title: 'Song ' + id,
    hasBacking: false,
    blocks: [block('b1')],
    audioStems: [],
    midiCues: [],
    defaultBpm: 120,
    defaultSig: [4, 4],
    playbackRate: 1,
    breakAfterSec: 0,
    presetControlMode: 'automatic',
    ...extra,
  };
}

export function sampleProject(): Project {
  return {
    schemaVersion: 3,
    presetDestinations: [
      {
        id: 'd1',
        name: 'Floor',
        kind: 'midi',
        description: '',
        enabled: true,
        portName: 'Port A',
        channel: 1,
        pcDisplayBase: 1,
        deviceProfile: 'generic',
      },
    ],
    presetGroups: [{ id: 'g1', name: 'Main', targetId: 'd1' }],
    presets: [
      { id: 'p1', name: 'Clean', program: 1, group: 'g1' },
      { id: 'p2', name: 'Drive', program: 2, group: 'g1' },
    ],
    effectGroups: [{ id: 'eg1', name: 'Mods', targetId: 'd1' }],
    effects: [{ id: 'fx1', name: 'Delay', cc: 20, group: 'eg1' }],
    tracks: {
      t1: track('t1', {
        hasBacking: true,
        audioName: 'song.wav',
        audioPath: '/music/song.wav',
        audioStems: [
          {
            id: 's1',
            name: 'song',
            fileName: 'song.wav',
            path: '/music/song.wav',
            enabled: true,
            volume: 1,
            solo: false,
            offsetMs: 0,
            outputId: 'output-1',
          },
          {
            id: 's2',
            name: 'click',
            fileName: 'click.wav',
            path: '/music/click.wav',
            enabled: true,
            volume: 1,
            solo: false,
            offsetMs: 0,
            outputId: 'output-1',
          },
        ],
        blocks: [
          block('b1', { name: 'Блок 1', presetId: 'p1', overrides: { fx1: true } }),
          block('b2', { name: 'Chorus', presetId: 'p2' }),
        ],
        midiCues: [
          {
            id: 'c1',
            name: 'Go',
            destinationId: 'd1',
            trigger: 'block',
            blockId: 'b2',
            behavior: 'state',
            messages: [{ kind: 'pc', program: 3 }],
          },
        ],
      }),
      t2: track('t2'),
    },
    setlists: [
      {
        id: 's1',
        name: 'Set',
        trackIds: ['t1', 't2'],
        modes: [{ id: 'm1', name: 'Base', trackOverrides: { t1: { disabledStemIds: ['s2'] } } }],
        defaultModeId: 'm1',
      },
    ],
    pedalboardBanks: [{ id: 'pedal-bank-1', name: 'Банк 1', presetIds: ['p1', 'p2', null, null] }],
    pedalboardMode: 'banks',
    pad: [],
    padMods: [],
  };
}
