import { describe, expect, test } from 'vitest';
import { normalizeMidiCues, type MidiCue, type PresetDestination } from '../../../project';
import { EXAMPLE_SCRIPT, cueToScriptLine, cuesToScript, formatCueTime, newCueId, parseCueTime, parseScript } from './script';

const synth: PresetDestination = { id: 'synth', name: 'Synth', enabled: true, kind: 'midi', portName: 'Synth', channel: 2 };
const mk300: PresetDestination = { ...synth, id: 'mk', deviceProfile: 'mvave-mk300' };
const rack: PresetDestination = { id: 'rack', name: 'Rack', enabled: true, kind: 'mixloft', mixoTargetId: 'rack-1' };
const destinations = [synth, mk300, rack];

function ids() {
  let n = 0;
  return () => `gen-${++n}`;
}
const parse = (text: string, list: readonly PresetDestination[] | undefined = destinations) =>
  parseScript(text, 'synth', ids(), list);

describe('cue times', () => {
  test.each([
    [187.06, '03:07.060'],
    [3723.5, '62:03.500'],
    [0, '00:00.000'],
    [-4, '00:00.000'],
    [9.5, '00:09.500'],
  ])('%s s is written %s', (seconds, text) => {
    expect(formatCueTime(seconds)).toBe(text);
  });

  test.each<[string, number | undefined]>([
    ['03:07.060', 187.06],
    ['1:02:03.5', 3723.5],
    [' 0:5 ', 5],
    ['5', undefined],
    ['1:2:3:4', undefined],
    ['1::2', undefined],
    [':30', undefined],
    ['1:-2', undefined],
    ['a:1', undefined],
  ])('%j reads as %s', (text, seconds) => {
    const read = parseCueTime(text);
    if (seconds === undefined) expect(read).toBeUndefined();
    else expect(read).toBeCloseTo(seconds, 9);
  });
});

describe('writing cues', () => {
  test.each<[string, MidiCue, string]>([
    [
      'load',
      { id: 'a', name: '', destinationId: 'synth', trigger: 'load', messages: [{ kind: 'pc', program: 5, channel: 1 }] },
      '[load: PC5@1]',
    ],
    [
      'play',
      { id: 'a', name: '', destinationId: 'synth', trigger: 'play', messages: [{ kind: 'cc', controller: 7, value: 100 }] },
      '[midi: CC7.100]',
    ],
    [
      'timeline',
      {
        id: 'a',
        name: '',
        destinationId: 'synth',
        trigger: 'timeline',
        atSec: 187.06,
        messages: [{ kind: 'cc', controller: 43, value: 0, channel: 1 }],
      },
      '[midi@03:07.060: CC43.0@1]',
    ],
    [
      'untimed timeline',
      { id: 'a', name: '', destinationId: 'synth', trigger: 'timeline', messages: [{ kind: 'pc', program: 1 }] },
      '[midi@00:00.000: PC1]',
    ],
    [
      'block',
      {
        id: 'a',
        name: '',
        destinationId: 'synth',
        trigger: 'block',
        blockId: 'куплет 2',
        messages: [{ kind: 'pc', program: 1 }],
      },
      '[block#%D0%BA%D1%83%D0%BF%D0%BB%D0%B5%D1%82%202: PC1]',
    ],
    [
      'manual with release',
      {
        id: 'a',
        name: '',
        destinationId: 'synth',
        trigger: 'manual',
        messages: [{ kind: 'cc', controller: 80, value: 127 }],
        releaseMessages: [{ kind: 'cc', controller: 80, value: 0 }],
      },
      '[hold: CC80.127 => CC80.0]',
    ],
    [
      'manual without release',
      {
        id: 'a',
        name: '',
        destinationId: 'synth',
        trigger: 'manual',
        messages: [
          { kind: 'pc', program: 3 },
          { kind: 'pc', program: 4 },
        ],
      },
      '[hold: PC3, PC4]',
    ],
    [
      'messages out of range are normalised',
      {
        id: 'a',
        name: '',
        destinationId: 'synth',
        trigger: 'play',
        messages: [{ kind: 'cc', controller: 300, value: 64.6, channel: 40 }],
      },
      '[midi: CC127.65@16]',
    ],
  ])('%s', (_name, cue, line) => {
    expect(cueToScriptLine(cue)).toBe(line);
  });

  test('the metadata is the cue without its messages, fields in their order', () => {
    const cue: MidiCue = {
      id: 'x',
      name: 'Intro',
      destinationId: 'synth',
      trigger: 'timeline',
      atSec: 1.5,
      behavior: 'pulse',
      messages: [{ kind: 'pc', program: 2 }],
    };
    expect(cuesToScript([cue, { ...cue, id: 'y', trigger: 'load' }])).toBe(
      '[midi@00:01.500: PC2] // {"id":"x","name":"Intro","destinationId":"synth","trigger":"timeline","atSec":1.5,"behavior":"pulse"}\n' +
        '[load: PC2] // {"id":"y","name":"Intro","destinationId":"synth","trigger":"load","atSec":1.5,"behavior":"pulse"}',
    );
  });

  test('new ids: "midi-", the time, "-", five base-36 characters', () => {
    expect(newCueId()).toMatch(/^midi-\d{13}-[0-9a-z]{5}$/);
  });
});

describe('reading a script', () => {
  test('each head gives its trigger; the JSON part carries the rest', () => {
    const text = [
      '[LOAD: PC10@1, CC7.100]',
      '',
      '[Midi: CC1.2] // {"id":"p","name":"Старт","behavior":"pulse","releaseMessages":[{"kind":"cc","controller":1,"value":500}]}',
      '   [midi@1:02:03.5 : PC4]   ',
      '[block#intro: CC2.3]',
      '[hold:CC80.127=>CC80.0] // {"id":"h","destinationId":"mk","pedalId":"p1","manualBehavior":"toggle"}',
      '[hold: PC159] // {"destinationId":"mk"}',
    ].join('\r\n');
    const { cues, errors } = parse(text);
    expect(errors).toEqual([]);
    expect(cues).toEqual([
      {
        id: 'gen-1',
        name: '',
        destinationId: 'synth',
        trigger: 'load',
        behavior: 'state',
        messages: [
          { kind: 'pc', program: 10, channel: 1 },
          { kind: 'cc', controller: 7, value: 100 },
        ],
      },
      {
        id: 'p',
        name: 'Старт',
        destinationId: 'synth',
        trigger: 'play',
        behavior: 'pulse',
        messages: [{ kind: 'cc', controller: 1, value: 2 }],
        releaseMessages: [{ kind: 'cc', controller: 1, value: 127 }],
      },
      {
        id: 'gen-2',
        name: 'MIDI · 62:03.500',
        destinationId: 'synth',
        trigger: 'timeline',
        atSec: 3723.5,
        behavior: 'state',
        messages: [{ kind: 'pc', program: 4 }],
      },
      {
        id: 'gen-3',
        name: '',
        destinationId: 'synth',
        trigger: 'block',
        blockId: 'intro',
        behavior: 'state',
        messages: [{ kind: 'cc', controller: 2, value: 3 }],
      },
      {
        id: 'h',
        name: '',
        destinationId: 'mk',
        trigger: 'manual',
        behavior: 'state',
        pedalId: 'p1',
        manualBehavior: 'toggle',
        messages: [{ kind: 'cc', controller: 80, value: 127 }],
        releaseMessages: [{ kind: 'cc', controller: 80, value: 0 }],
      },
      {
        id: 'gen-4',
        name: '',
        destinationId: 'mk',
        trigger: 'manual',
        behavior: 'state',
        manualBehavior: 'hold',
        messages: [{ kind: 'pc', program: 159 }],
      },
    ]);
  });

  // Blank lines do not count: "Строка N" numbers only the lines with text.
  test.each<[string, string, string[], number]>([
    ['a load head with a time code', '[load@00:01.000: PC1]', ['Строка 1: таймкод допустим только для midi'], 0],
    ['an unreadable time code', '[midi@5: PC1]', ['Строка 1: неверный таймкод «5»'], 0],
    [
      'no brackets',
      'midi: PC1',
      ['Строка 1: ожидается [midi: ...], [midi@03:07.060: ...], [block#id: ...] или [hold: ... => ...]'],
      0,
    ],
    [
      'an unknown head',
      '[note: PC1]',
      ['Строка 1: ожидается [midi: ...], [midi@03:07.060: ...], [block#id: ...] или [hold: ... => ...]'],
      0,
    ],
    [
      'an empty message part',
      '[midi:]',
      ['Строка 1: ожидается [midi: ...], [midi@03:07.060: ...], [block#id: ...] или [hold: ... => ...]'],
      0,
    ],
    ['a block head without a reference', '[block: PC1]', ['Строка 1: не указан id блока'], 0],
    ['a reference that does not decode', '[block#%E0%A4%A: PC1]', ['Строка 1: неверный id блока'], 0],
    ['a midi head with a block reference', '[midi#intro: PC1]', ['Строка 1: ссылка на блок допустима только для block'], 0],
    ['two arrows in a hold', '[hold: CC1.1 => CC1.0 => CC1.2]', ['Строка 1: в hold допускается только одна стрелка =>'], 0],
    ['a value of 128, the only token', '[midi: CC7.128]', ['Строка 1: неверная команда «CC7.128»'], 0],
    [
      'a bad token beside good ones',
      '[midi: CC7.1, foo, PC1@17, PC2]',
      ['Строка 1: неверная команда «foo»', 'Строка 1: неверная команда «PC1@17»'],
      1,
    ],
    ['a program above 127 for an ordinary device', '[midi: PC128]', ['Строка 1: неверная команда «PC128»'], 0],
    ['a program above 159 for an MK-300', '[midi: PC160] // {"destinationId":"mk"}', ['Строка 1: неверная команда «PC160»'], 0],
    ['metadata that is no object', '[midi: PC1] // [1]', ['Строка 1: неверные данные события после //'], 0],
    ['metadata that is no JSON', '[midi: PC1] // {id:1}', ['Строка 1: неверные данные события после //'], 0],
    [
      'a companion destination',
      '[midi: PC1] // {"destinationId":"rack"}',
      ['Строка 1: устройство не найдено — выберите его в событии'],
      0,
    ],
    [
      'an unknown destination',
      '[midi: PC1] // {"destinationId":"gone"}',
      ['Строка 1: устройство не найдено — выберите его в событии'],
      0,
    ],
    ['a repeated id', '[midi: PC1] // {"id":"x"}\n\n\n[midi: PC2] // {"id":"x"}', ['Строка 2: повторяется ID события'], 1],
    [
      'an id taken by a line without messages',
      '[midi: CC999.1] // {"id":"x"}\n[midi: PC2] // {"id":"x"}',
      ['Строка 1: неверная команда «CC999.1»', 'Строка 2: повторяется ID события'],
      0,
    ],
  ])('%s', (_name, text, errors, cueCount) => {
    const result = parse(text);
    expect(result.errors).toEqual(errors);
    expect(result.cues).toHaveLength(cueCount);
  });

  test('without a destination list any destination id is taken, programs up to 127', () => {
    const bare = (text: string) => parseScript(text, 'synth', ids());
    expect(bare('[midi: PC127] // {"destinationId":"gone"}').cues[0].destinationId).toBe('gone');
    expect(bare('[midi: PC128] // {"destinationId":"mk"}').errors).toEqual(['Строка 1: неверная команда «PC128»']);
  });

  test('the example script reads without errors', () => {
    const { cues, errors } = parse(EXAMPLE_SCRIPT);
    expect(errors).toEqual([]);
    expect(cues.map((c) => [c.trigger, c.atSec, c.messages.length])).toEqual([
      ['play', undefined, 4],
      ['timeline', 187.06, 1],
    ]);
  });
});

test('cues written and read back are the same cues, times to three decimals', () => {
  const stored = normalizeMidiCues({
    midiCues: [
      { id: 'l', name: 'Загрузка', destinationId: 'synth', trigger: 'load', messages: [{ kind: 'pc', program: 3, channel: 2 }] },
      {
        id: 'p',
        name: '',
        destinationId: 'mk',
        trigger: 'play',
        behavior: 'pulse',
        messages: [{ kind: 'pc', program: 150 }],
        releaseMessages: [{ kind: 'cc', controller: 4, value: 0 }],
      },
      {
        id: 't',
        name: 'Соло',
        destinationId: 'synth',
        trigger: 'timeline',
        atSec: 187.0604,
        messages: [{ kind: 'cc', controller: 43, value: 1 }],
      },
      {
        id: 'b',
        name: 'Припев',
        destinationId: 'synth',
        trigger: 'block',
        blockId: 'при пев:]',
        messages: [{ kind: 'cc', controller: 1, value: 1 }],
      },
      {
        id: 'm',
        name: 'Педаль',
        destinationId: 'synth',
        trigger: 'manual',
        pedalId: 'pedal-2',
        manualBehavior: 'press',
        messages: [{ kind: 'cc', controller: 80, value: 127 }],
        releaseMessages: [{ kind: 'cc', controller: 80, value: 0 }],
      },
      { id: 'h', name: '', destinationId: 'synth', trigger: 'manual', messages: [{ kind: 'cc', controller: 81, value: 127 }] },
    ] as MidiCue[],
  });
  const { cues, errors } = parse(cuesToScript(stored));
  expect(errors).toEqual([]);
  expect(cues).toEqual(stored.map((c) => (c.id === 't' ? { ...c, atSec: 187.06 } : c)));
});
