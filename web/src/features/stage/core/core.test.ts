import { describe, expect, test } from 'vitest';
import type { Track } from '../../../project';
import { block, track } from '../../../project/fixtures';
import { decideByRole, type Intent, type Role } from './authority';
import { StageBus } from './events';
import { songEnd, type Effect, type TransportView } from './transportCore';

describe('the authority by role', () => {
  const problem = 'связь группы восстанавливается';
  test.each<[Role, Intent, boolean, ReturnType<typeof decideByRole>]>([
    ['local', 'playPause', false, { kind: 'here' }],
    ['local', 'stepSong', false, { kind: 'here' }],
    ['member', 'playPause', false, { kind: 'refuse' }],
    ['member', 'playPause', true, { kind: 'here' }],
    ['member', 'stepSong', true, { kind: 'refuse' }],
    ['member', 'toStart', true, { kind: 'refuse' }],
    ['member', 'autoAdvance', true, { kind: 'refuse' }],
    ['member', 'songEnd', true, { kind: 'halt' }],
    ['member', 'seek', true, { kind: 'here' }],
    ['connecting', 'playPause', false, { kind: 'refuse', message: problem }],
    ['connecting', 'stepSong', false, { kind: 'here', withdraw: true }],
    ['master', 'playPause', false, { kind: 'announce', orHere: true }],
    ['master', 'stop', true, { kind: 'announce', orHere: false }],
    ['master', 'stepBlock', true, { kind: 'announce', orHere: false }],
    ['master', 'stepSong', true, { kind: 'here', withdraw: true }],
    ['master', 'songEnd', true, { kind: 'here' }],
  ])('%s, %s while playing=%s', (role, intent, playing, decision) => {
    expect(decideByRole(role, intent, { playing }, problem)).toEqual(decision);
  });
});

describe('the stage bus', () => {
  test('events reach every subscriber in order until it leaves; requests are called at once and collect every answer', async () => {
    const bus = new StageBus();
    const heard: string[] = [];
    const off = bus.on('released', () => heard.push('first'));
    bus.on('released', () => heard.push('second'));
    bus.emit('released', {});
    off();
    bus.emit('released', {});
    expect(heard).toEqual(['first', 'second', 'second']);

    bus.answer('timelines', () => {
      heard.push('asked');
      return { enginePresets: false };
    });
    bus.answer('timelines', () => Promise.resolve({ enginePresets: true }));
    const answers = bus.ask('timelines', { track: null, range: null });
    expect(heard.at(-1)).toBe('asked');
    expect(await answers).toEqual([{ enginePresets: false }, { enginePresets: true }]);
    expect(await bus.ask('handOver', { tracks: [], index: 0, isCurrent: () => true, board: () => null })).toEqual([]);
  });

  test('a subscriber that throws rejects the request instead of throwing at the player', async () => {
    const bus = new StageBus();
    bus.answer('takeBack', () => {
      throw 'set list busy';
    });
    await expect(bus.ask('takeBack', {})).rejects.toBe('set list busy');
  });
});

describe('the transport core at the end of a song', () => {
  const texts = {
    trackPause: 'пауза между треками',
    endReached: 'программа отыграна',
    audioFolder: 'Медиатека',
    pedalboardPreparing: '',
    midiSongActionUnavailable: '',
    midiSongDeviceUnavailable: '',
    groupReconnecting: '',
  };
  const song = (id: string, extra: Partial<Track> = {}) => track(id, { blocks: [block(`${id}1`, { bars: 4 })], ...extra });
  const view = (current: Track, next: Track | undefined, autoAdvance = true): TransportView => ({
    s: { ...initial, autoAdvance },
    track: current,
    next,
    desktop: true,
    audio: true,
    audioMissing: false,
    hasRange: false,
    now: 1000,
    engineEnd: 1500,
    texts,
  });
  const initial = {
    index: 0,
    position: 8,
    playing: true,
    autoAdvance: true,
    metronomeOn: true,
    mode: 'audio' as const,
    loading: false,
    readyTrackId: 'a',
    pause: null,
    countingIn: false,
    message: null,
    halted: null,
    rateBusy: false,
    resetting: false,
    board: { bankIndex: 0, presetId: null, mods: {} },
  };
  test.each<[string, TransportView, Effect[]]>([
    [
      'a looping song starts again',
      view(song('a', { loop: true }), song('b')),
      [{ do: 'set', patch: { position: 0, message: null } }, { do: 'playCues' }, { do: 'loop' }],
    ],
    [
      'a break counts from the engine end, then the next song',
      view(song('a', { breakAfterSec: 3 }), song('b')),
      [
        { do: 'set', patch: { pause: { until: 4500, nextTrackId: 'b', countdown: 3 }, position: 8 } },
        { do: 'pause' },
        { do: 'clickOff' },
        { do: 'nextIndex' },
      ],
    ],
    ['without a break the next song at once', view(song('a'), song('b')), [{ do: 'nextIndex' }]],
    [
      'without auto-advance the next song waits, paused',
      view(song('a'), song('b'), false),
      [
        { do: 'set', patch: { playing: false } },
        { do: 'pause' },
        { do: 'nextIndex' },
        { do: 'set', patch: { message: texts.trackPause } },
      ],
    ],
    [
      'the last song ends the programme',
      view(song('a'), undefined),
      [{ do: 'set', patch: { playing: false, position: 8, message: texts.endReached } }, { do: 'pause' }],
    ],
  ])('%s', (_name, v, effects) => expect(songEnd(v)).toEqual(effects));
});
