import { describe, expect, test, vi } from 'vitest';
import type { MidiCue, PresetDestination, Track } from '../../../project';
import type { AudioClient } from '../../playback';
import { createEditorCueLink, createStageCueLink } from './links';
import { sendCues, testMidiCue, type CueSend } from './send';

const destinations: PresetDestination[] = [
  { id: 'a', name: 'A', enabled: true, kind: 'midi', portName: 'A', channel: 1 },
  { id: 'off', name: 'Off', enabled: false, kind: 'midi', portName: 'Off', channel: 1 },
];

// Each cue's one message names it: controller 1, value = the cue's number.
const numbers = new Map<string, number>();
const numberOf = (id: string) => numbers.get(id) ?? (numbers.set(id, numbers.size + 1), numbers.size);
const cue = (id: string, trigger: MidiCue['trigger'], extra: Partial<MidiCue> = {}): MidiCue => ({
  id,
  name: '',
  destinationId: 'a',
  trigger,
  messages: [{ kind: 'cc', controller: 1, value: numberOf(id) }],
  ...extra,
});

const song = (cues: MidiCue[], mode: Track['presetControlMode'] = 'midi-script', id = 's'): Track => ({
  id,
  title: id,
  hasBacking: false,
  blocks: [{ id: 'b1', name: '', bars: 4, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }],
  midiCues: cues,
  presetControlMode: mode,
});

const CUES = [
  cue('load', 'load'),
  cue('play', 'play'),
  cue('t1', 'timeline', { atSec: 1 }),
  cue('t2', 'timeline', { atSec: 2 }),
  cue('t6', 'timeline', { atSec: 6 }),
  cue('hold', 'manual', { pedalId: 'p', releaseMessages: [{ kind: 'cc', controller: 2, value: 0 }] }),
  cue('dead', 'manual', { pedalId: 'd', destinationId: 'off' }),
];

function recorder() {
  const sent: string[] = [];
  const send: CueSend = async (destination, messages) => {
    for (const m of messages) sent.push(m.kind === 'cc' ? `${destination.id}:cc${m.controller}.${m.value}@${m.channel}` : 'pc');
  };
  return { sent, send };
}
const named = (sent: string[]) =>
  sent.map((s) => (s === 'a:cc2.0@1' ? 'release' : ([...numbers].find(([, n]) => s === `a:cc1.${n}@1`)?.[0] ?? s)));

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function stage(accepts: boolean | Error = true) {
  const { sent, send } = recorder();
  const invokeNative = vi.fn(async () => {
    if (accepts instanceof Error) throw accepts.message;
    return null;
  });
  const client = { hasNativeCore: accepts !== false, invokeNative } as unknown as AudioClient;
  const report = vi.fn();
  const link = createStageCueLink({ destinations: () => destinations, send, client, report });
  return { link, sent, invokeNative, report };
}

describe('stage cues', () => {
  test('the front end fires load, play and due cues itself while the engine is not in charge', async () => {
    const { link, sent } = stage(false);
    const track = song(CUES);
    link.onLoad(track);
    expect(await link.scheduleTimeline(track, null)).toBe(false);
    link.onPlay(track, 'page');
    link.due(track, 0, 1.0005);
    link.due(track, 1, 2.5);
    link.due(track, 2.5, 2.6);
    await flush();
    expect(named(sent)).toEqual(['load', 'play', 't1', 't2']);
    // A seek back re-arms what lies ahead and restores the state there.
    sent.length = 0;
    link.restoreAt(track, 1.5, 'page');
    link.due(track, 1.5, 2.1);
    await flush();
    expect(named(sent)).toEqual(['load', 'play', 't1', 't2']);
  });

  test('with the timeline scheduled, the engine fires play and timeline cues; the rest stays here', async () => {
    const { link, sent, invokeNative } = stage(true);
    const track = song(CUES);
    link.onLoad(track);
    expect(await link.scheduleTimeline(track, { start: 0, end: 6 })).toBe(true);
    // The practice range ends at 6: the cue there is left out.
    expect(invokeNative).toHaveBeenCalledWith('audio_schedule_midi_timeline', {
      cues: [
        { atSec: 0, onPlay: true, portName: 'A', messages: [{ kind: 'cc', channel: 0, controller: 1, value: numberOf('play') }] },
        { atSec: 1, onPlay: false, portName: 'A', messages: [{ kind: 'cc', channel: 0, controller: 1, value: numberOf('t1') }] },
        { atSec: 2, onPlay: false, portName: 'A', messages: [{ kind: 'cc', channel: 0, controller: 1, value: numberOf('t2') }] },
      ],
    });
    // The stage tells the engine fires them; its clock gives no due cues then.
    link.onPlay(track, 'engine');
    link.restoreAt(track, 3, 'engine');
    await flush();
    expect(named(sent)).toEqual(['load', 'load', 't1', 't2']);
  });

  test('other songs schedule an empty timeline; a refused one is reported and leaves the cues here', async () => {
    const { link, sent, invokeNative, report } = stage(new Error('invalid MIDI timeline'));
    expect(await link.scheduleTimeline(song(CUES, 'automatic'), null)).toBe(false);
    expect(invokeNative).toHaveBeenLastCalledWith('audio_schedule_midi_timeline', { cues: [] });
    const track = song(CUES);
    expect(await link.scheduleTimeline(track, null)).toBe(false);
    expect(report).toHaveBeenCalledWith('MIDI: invalid MIDI timeline');
    link.onPlay(track, 'page');
    link.onPlay(song(CUES, 'pedalboard'), 'page');
    await flush();
    expect(named(sent)).toEqual(['play']);
  });

  test('a new song drops the sends still queued for the one before', async () => {
    const { sent, send } = recorder();
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const slow: CueSend = async (d, m) => {
      await gate;
      await send(d, m);
    };
    const client = { hasNativeCore: false } as unknown as AudioClient;
    const link = createStageCueLink({ destinations: () => destinations, send: slow, client, report: vi.fn() });
    const first = song(CUES, 'midi-script', 'first');
    link.onLoad(first);
    link.onPlay(first, 'page');
    link.onLoad(song([cue('next', 'load')], 'midi-script', 'second'));
    release();
    await flush();
    await flush();
    expect(named(sent)).toEqual(['next']);
  });

  test('manual actions: outcomes, only usable cues latch, and held cues let go', async () => {
    const { link, sent } = stage(false);
    const track = song(CUES);
    expect(await link.manual(song(CUES, 'automatic'), 'song-pedal:p', 'press')).toBe('no-action');
    expect(await link.manual(track, 'song-pedal:none', 'press')).toBe('no-action');
    expect(await link.manual(track, 'song-pedal:d', 'press')).toBe('no-device');
    expect(await link.manual(track, 'song-pedal:p', 'press')).toBe('sent');
    expect(await link.manual(track, 'midi-cue:hold', 'press')).toBe('sent');
    link.releaseHeld();
    link.releaseHeld();
    await flush();
    expect(named(sent)).toEqual(['hold', 'release']);
  });
});

describe('editor cues', () => {
  test('selections go out in order; manual cues latch across calls', async () => {
    const { sent, send } = recorder();
    const link = createEditorCueLink({ destinations: () => destinations, send });
    const track = song(CUES);
    await link.onLoad(track);
    await link.restoreAt(track, 1);
    await link.inWindow(track, 1, 2);
    await link.afterJump(track, 6, 6);
    expect(named(sent)).toEqual(['load', 'load', 'play', 't1', 't2', 'load', 'play', 't1', 't2', 't6']);
    sent.length = 0;
    expect(await link.manual(track, 'song-pedal:p', 'press')).toBe('sent');
    expect(await link.manual(track, 'song-pedal:p', 'press')).toBe('sent');
    expect(await link.manual(track, 'song-pedal:p', 'release')).toBe('sent');
    expect(await link.manual(track, 'song-pedal:d', 'press')).toBe('no-device');
    expect(await link.manual(song(CUES, 'automatic'), 'song-pedal:p', 'press')).toBe('no-action');
    await link.releaseHeld();
    expect(named(sent)).toEqual(['hold', 'release']);
  });
});

describe('sending', () => {
  test('a failed cue does not stop the later ones; the first failure is reported', async () => {
    const sent: string[] = [];
    const send: CueSend = async (d, m) => {
      if (sent.length === 0 && !sent.includes('failed')) {
        sent.push('failed');
        throw 'MIDI port not connected: A';
      }
      sent.push(`${d.id}:cc${m[0].kind === 'cc' && m[0].controller}`);
    };
    const cues = [cue('x', 'load'), cue('y', 'load', { destinationId: 'off' }), cue('z', 'load')];
    await expect(sendCues(cues, destinations, send)).rejects.toBe('MIDI port not connected: A');
    expect(sent).toEqual(['failed', 'a:cc1']);
  });

  test('testing a hold cue: press, 350 ms, release, also when the press failed', async () => {
    const steps: string[] = [];
    let failing = true;
    const send: CueSend = async (_d, m) => {
      steps.push(`send ${m[0].kind === 'cc' ? m[0].controller : ''}`);
      if (failing && steps.length === 1) throw 'press failed';
    };
    const wait = async (ms: number) => {
      steps.push(`wait ${ms}`);
    };
    const hold = CUES.find((c) => c.id === 'hold')!;
    await expect(testMidiCue(hold, destinations, send, wait)).rejects.toBe('press failed');
    expect(steps).toEqual(['send 1', 'wait 350', 'send 2']);
    await expect(testMidiCue({ ...hold, destinationId: 'off' }, destinations, send, wait)).rejects.toBe(
      'Устройство выключено или MIDI-порт не выбран. Проверьте Настройки → Устройства.',
    );
    steps.length = 0;
    failing = false;
    await testMidiCue({ ...hold, manualBehavior: 'press' }, destinations, send, wait);
    expect(steps).toEqual(['send 1']);
  });
});
