import { describe, expect, test } from 'vitest';
import type { AudioOutputInfo } from '../../../lib/core';
import { normalizeAudioSettings, type AudioOutput, type AudioSettings } from '../../../persistence';
import {
  addOutput,
  channelChoices,
  channelCount,
  channelOptions,
  chooseDevice,
  chooseMode,
  deviceLabel,
  offersStereo,
  removeOutput,
} from './outputs';

const device = (id: string, channels: number, extra: Partial<AudioOutputInfo> = {}): AudioOutputInfo => ({
  id,
  name: id.split('::')[1] ?? id,
  backend: id.split('::')[0],
  channels,
  isDefault: false,
  ...extra,
});
const DEVICES = [
  device('JACK::mono', 1),
  device('JACK::five', 5),
  device('JACK::six', 6, { isDefault: true }),
  device('ALSA::six', 6),
];
const output = (id: string, over: Partial<AudioOutput> = {}): AudioOutput => ({
  id,
  name: id,
  device: '',
  mode: 'stereo',
  channels: [0, 1],
  ...over,
});
const settings = (outputs: AudioOutput[], over: Partial<AudioSettings> = {}): AudioSettings => ({
  ...normalizeAudioSettings({}, false),
  outputs,
  metroOutputId: outputs[0].id,
  defaultStemOutputId: outputs[0].id,
  ...over,
});

describe('channel options', () => {
  test.each([
    [1, 'stereo', ['1–1'], [[0, 0]]],
    [2, 'stereo', ['1–2'], [[0, 1]]],
    [
      5,
      'stereo',
      ['1–2', '3–4'],
      [
        [0, 1],
        [2, 3],
      ],
    ],
    [
      6,
      'stereo',
      ['1–2', '3–4', '5–6'],
      [
        [0, 1],
        [2, 3],
        [4, 5],
      ],
    ],
    [1, 'mono', ['1'], [[0, 0]]],
    [
      6,
      'mono',
      ['1', '2', '3', '4', '5', '6'],
      [
        [0, 0],
        [1, 1],
        [2, 2],
        [3, 3],
        [4, 4],
        [5, 5],
      ],
    ],
    [0, 'mono', ['1'], [[0, 0]]],
  ] as const)('%i channels, %s', (count, mode, labels, channels) => {
    const options = channelOptions(count, mode);
    expect(options.map((o) => o.label)).toEqual(labels);
    expect(options.map((o) => o.channels)).toEqual(channels);
  });

  test.each([
    ['', 6, true],
    ['JACK::mono', 1, false],
    ['JACK::gone', 2, true],
  ])('device %j counts %i channels', (id, count, stereo) => {
    expect(channelCount(id, DEVICES)).toBe(count);
    expect(offersStereo(id, DEVICES)).toBe(stereo);
  });

  test.each([
    ['a pair the device offers', output('o', { device: 'JACK::six', channels: [2, 3] }), ['1–2', '3–4', '5–6']],
    ['a pair beyond a smaller device', output('o', { device: 'JACK::five', channels: [4, 5] }), ['1–2', '3–4', '5–6']],
    [
      'a damaged channel',
      output('o', { device: 'JACK::six', mode: 'mono', channels: [99, 99] }),
      ['1', '2', '3', '4', '5', '6', '100'],
    ],
  ])('the card shows the stored channels: %s', (_, out, labels) => {
    const choices = channelChoices(out, DEVICES);
    expect(choices.map((o) => o.label)).toEqual(labels);
    expect(choices.find((o) => o.value === out.channels[0])?.channels).toEqual(out.channels);
  });

  test('an empty choice with nothing listed is stereo', () => {
    expect(channelCount('', [])).toBe(2);
  });

  test('the backend is named where the name is ambiguous or the host is a driver host', () => {
    const asio = device('ASIO::card', 8);
    expect(DEVICES.map((d) => deviceLabel(d, DEVICES))).toEqual(['mono', 'five', 'six — JACK', 'six — ALSA']);
    expect(deviceLabel(asio, [asio])).toBe('card — ASIO');
  });
});

describe('choosing a device and a mode', () => {
  test.each([
    ['a one-channel device makes a stereo output mono', output('a', { channels: [2, 3] }), 'JACK::mono', 'mono', [0, 0]],
    ['a stereo device keeps mono', output('a', { mode: 'mono', channels: [3, 3] }), 'JACK::six', 'mono', [0, 0]],
    ['a stereo device keeps stereo from the first pair', output('a', { channels: [4, 5] }), 'JACK::five', 'stereo', [0, 1]],
    ['a missing device is taken as stereo', output('a'), 'JACK::gone', 'stereo', [0, 1]],
  ] as const)('%s', (_, before, id, mode, channels) => {
    expect(chooseDevice(before, id, DEVICES)).toEqual({ ...before, device: id, mode, channels });
  });

  test.each([
    ['stereo pair 3–4 to mono keeps channel 3', output('a', { device: 'JACK::six', channels: [2, 3] }), 'mono', [2, 2]],
    [
      'mono channel 2 to stereo has no pair starting there, takes the first',
      output('a', { device: 'JACK::six', mode: 'mono', channels: [1, 1] }),
      'stereo',
      [0, 1],
    ],
    [
      'mono channel 5 to stereo on five channels takes the first pair',
      output('a', { device: 'JACK::five', mode: 'mono', channels: [4, 4] }),
      'stereo',
      [0, 1],
    ],
    [
      'mono channel 3 to stereo keeps the pair 3–4',
      output('a', { device: 'JACK::five', mode: 'mono', channels: [2, 2] }),
      'stereo',
      [2, 3],
    ],
  ] as const)('%s', (_, before, mode, channels) => {
    expect(chooseMode(before, mode, DEVICES)).toEqual({ ...before, mode, channels });
  });
});

describe('adding and removing outputs', () => {
  test('a new output takes the first free pair of the first output’s device, its id and its name', () => {
    const start = settings([
      output('output-1', { device: 'JACK::six' }),
      output('b', { device: 'JACK::six', channels: [4, 5] }),
      output('c', { device: 'ALSA::six', channels: [2, 3] }),
    ]);
    const next = addOutput(start, DEVICES, 1700000000000, 'Выход');
    expect(next.outputs.slice(0, 3)).toEqual(start.outputs);
    expect(next.outputs[3]).toEqual({
      id: 'output-1700000000000-3',
      name: 'Выход 4',
      device: 'JACK::six',
      mode: 'stereo',
      channels: [2, 3],
    });
  });

  test('with every pair used the new output takes 1–2; at sixteen nothing is added', () => {
    const one = settings([output('x', { device: 'JACK::mono', mode: 'mono', channels: [0, 0] })]);
    expect(addOutput(one, DEVICES, 5, 'Output').outputs[1].channels).toEqual([0, 1]);
    let full = one;
    for (let i = 0; i < 20; i += 1) full = addOutput(full, DEVICES, i, 'Output');
    expect(full.outputs).toHaveLength(16);
    expect(addOutput(full, DEVICES, 99, 'Output')).toBe(full);
  });

  test.each([
    [
      'the metronome moves to the first remaining output',
      'a',
      { metroOutputId: 'a', defaultStemOutputId: 'b' },
      { metroOutputId: 'b', defaultStemOutputId: 'b' },
    ],
    [
      'the default stem output moves too',
      'c',
      { metroOutputId: 'b', defaultStemOutputId: 'c' },
      { metroOutputId: 'b', defaultStemOutputId: 'a' },
    ],
    [
      'every output stays pointed at',
      'c',
      { metroOutputId: 'a', defaultStemOutputId: '*' },
      { metroOutputId: 'a', defaultStemOutputId: '*' },
    ],
  ])('%s', (_, removed, before, after) => {
    const next = removeOutput(settings([output('a'), output('b'), output('c')], before), removed);
    expect(next.outputs.map((o) => o.id)).toEqual(['a', 'b', 'c'].filter((id) => id !== removed));
    expect({ metroOutputId: next.metroOutputId, defaultStemOutputId: next.defaultStemOutputId }).toEqual(after);
  });

  test('the last output cannot be removed', () => {
    const one = settings([output('a')]);
    expect(removeOutput(one, 'a')).toBe(one);
  });
});
