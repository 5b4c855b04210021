import { describe, expect, it } from 'vitest';
import { MemoryStore } from '../../../persistence/fixtures';
import {
  CONTROLLERS_STORAGE_KEY,
  decodeMidiInput,
  loadControllerProfiles,
  mappingConflicts,
  matchControllerMapping,
  normalizeControllerProfiles,
  saveControllerProfiles,
  songPedals,
  type ControllerTrigger,
  type MidiBinding,
  type MidiControllerMapping,
  type MidiControllerProfile,
} from './controllers';
import { ControllerInputRouter, type RouterContext } from './inputRouter';
import { learnExpired, learnFromInput, startLearn } from './learn';

const PORT = 'pedals:out';
const cc64: MidiBinding = { messageType: 'cc', channel: 1, number: 64 };

function controller(mappings: MidiControllerMapping[], extra: Partial<MidiControllerProfile> = {}): MidiControllerProfile {
  return { id: 'c1', name: 'Board', enabled: true, portName: PORT, mappings, ...extra };
}
const mapping = (id: string, action: string, trigger: ControllerTrigger = 'press', binding = cc64): MidiControllerMapping => ({
  id,
  action,
  trigger,
  binding,
});
const payload = (...data: number[]) => ({ portName: PORT, timestamp: 7, data });

describe('decoding input messages', () => {
  it.each([
    ['control change', [0xb2, 64, 127], { messageType: 'cc', channel: 3, number: 64, value: 127 }],
    ['program change has value 127', [0xc0, 5], { messageType: 'programChange', channel: 1, number: 5, value: 127 }],
    ['note on', [0x9f, 60, 90], { messageType: 'note', channel: 16, number: 60, value: 90 }],
    ['note on with velocity 0 is a release', [0x90, 60, 0], { messageType: 'note', channel: 1, number: 60, value: 0 }],
    ['note off', [0x81, 60, 64], { messageType: 'note', channel: 2, number: 60, value: 0 }],
    ['missing bytes count as 0', [0xb0], { messageType: 'cc', channel: 1, number: 0, value: 0 }],
  ])('%s', (_, data, expected) => {
    expect(decodeMidiInput(payload(...data))).toEqual({ portName: PORT, timestamp: 7, ...expected });
  });

  it.each([[[0xe0, 1, 2]], [[0xf0, 1, 0xf7]], [[]]])('ignores %j', (data) => {
    expect(decodeMidiInput(payload(...data))).toBeNull();
  });
});

describe('matching', () => {
  const cc = (value: number) => decodeMidiInput(payload(0xb0, 64, value))!;

  it.each<[string, ControllerTrigger, number, ControllerTrigger | null]>([
    ['press fires on a value above 0', 'press', 127, 'press'],
    ['press ignores the release', 'press', 0, null],
    ['release fires on 0', 'release', 0, 'release'],
    ['release ignores the press', 'release', 127, null],
    ['change fires on the press', 'change', 127, 'change'],
    ['change fires on the release', 'change', 0, 'change'],
  ])('%s', (_, trigger, value, expected) => {
    const match = matchControllerMapping([controller([mapping('m', 'transport-play-pause', trigger)])], cc(value));
    expect(match?.trigger ?? null).toBe(expected);
  });

  it('a program change matches whatever the trigger', () => {
    const pc = { messageType: 'programChange' as const, channel: 1, number: 3 };
    const list = [controller([mapping('m', 'bank-next', 'release', pc)])];
    expect(matchControllerMapping(list, decodeMidiInput(payload(0xc0, 3))!)).toEqual({
      action: 'bank-next',
      mappingId: 'm',
      trigger: 'release',
    });
  });

  it('a song button reports press and release, a note-on with velocity 0 included', () => {
    const note = { messageType: 'note' as const, channel: 1, number: 60 };
    const list = [controller([mapping('m', 'song-pedal:m', 'press', note)])];
    expect(matchControllerMapping(list, decodeMidiInput(payload(0x90, 60, 100))!)?.trigger).toBe('press');
    expect(matchControllerMapping(list, decodeMidiInput(payload(0x90, 60, 0))!)?.trigger).toBe('release');
  });

  it('skips disabled controllers, other ports, other controls and filtered actions; first match wins', () => {
    const other = { ...cc64, number: 65 };
    const list = [
      controller([mapping('off', 'transport-stop')], { id: 'c0', enabled: false }),
      controller([mapping('elsewhere', 'transport-stop')], { id: 'c2', portName: 'other' }),
      controller([
        mapping('n65', 'transport-stop', 'press', other),
        mapping('slot', 'slot-1'),
        mapping('a', 'classic-next'),
        mapping('b', 'metronome-toggle'),
      ]),
    ];
    const classic = (action: string) => !action.startsWith('slot-');
    expect(matchControllerMapping(list, cc(127), classic)?.mappingId).toBe('a');
    expect(matchControllerMapping(list, cc(127))?.mappingId).toBe('slot');
  });
});

describe('the input router', () => {
  const base = (controllers: MidiControllerProfile[], extra: Partial<RouterContext> = {}): RouterContext => ({
    controllers,
    settingsOpen: false,
    pedalboardMode: 'banks',
    manualCueIds: new Set(),
    ...extra,
  });

  it('drops a repeat within 60 ms and issues commands with increasing ids', () => {
    const router = new ControllerInputRouter();
    const context = base([controller([mapping('m', 'transport-play-pause')])]);
    const at = (ms: number) => router.receive(payload(0xb0, 64, 127), context, ms);
    expect(at(1000)).toEqual({ kind: 'command', command: { id: 1, action: 'transport-play-pause', trigger: 'press' } });
    expect(at(1030)).toBeNull();
    expect(at(1110)).toEqual({ kind: 'command', command: { id: 2, action: 'transport-play-pause', trigger: 'press' } });
  });

  it('a pedal sending 127 then 0 fires a press mapping once and a change mapping twice', () => {
    const fired = (trigger: ControllerTrigger) => {
      const router = new ControllerInputRouter();
      const context = base([controller([mapping('m', 'transport-play-pause', trigger)])]);
      return [127, 0].filter((v, i) => router.receive(payload(0xb0, 64, v), context, i * 10)?.kind === 'command').length;
    };
    expect(fired('press')).toBe(1);
    expect(fired('change')).toBe(2);
  });

  it('while the settings dialog is open a message only becomes the last input', () => {
    const router = new ControllerInputRouter();
    const context = base([controller([mapping('m', 'transport-play-pause')])], { settingsOpen: true });
    const out = router.receive(payload(0xb0, 64, 127), context, 0);
    expect(out).toMatchObject({ kind: 'input', input: { id: 1, message: { messageType: 'cc', number: 64 } } });
  });

  it.each([
    ['slot in classic mode', 'slot-1', { pedalboardMode: 'classic' as const }, false],
    ['classic step in banks mode', 'classic-next', {}, false],
    ['classic step in classic mode', 'classic-next', { pedalboardMode: 'classic' as const }, true],
    ["another song's cue", 'midi-cue:x', { manualCueIds: new Set(['y']) }, false],
    ["the current song's cue", 'midi-cue:y', { manualCueIds: new Set(['y']) }, true],
  ])('filters %s', (_, action, extra, passes) => {
    const router = new ControllerInputRouter();
    const out = router.receive(payload(0xb0, 64, 127), base([controller([mapping('m', action)])], extra), 0);
    expect(out?.kind === 'command').toBe(passes);
  });
});

describe('conflicts', () => {
  const labelled = (list: MidiControllerProfile[], id = 'a') => mappingConflicts(list, 'c1', id);

  it.each<[string, MidiControllerMapping, MidiControllerMapping, boolean]>([
    ['same trigger', mapping('a', 'transport-stop'), mapping('b', 'metronome-toggle'), true],
    ['press and release of one button', mapping('a', 'transport-stop'), mapping('b', 'metronome-toggle', 'release'), false],
    ['change overlaps any trigger', mapping('a', 'transport-stop', 'change'), mapping('b', 'metronome-toggle', 'release'), true],
    ['bank and classic scopes never meet', mapping('a', 'slot-1'), mapping('b', 'classic-next'), false],
    ['a scoped action meets an unscoped one', mapping('a', 'slot-1'), mapping('b', 'transport-stop'), true],
    ['two song cues', mapping('a', 'midi-cue:x'), mapping('b', 'midi-cue:y'), false],
    ['a song button meets any trigger', mapping('a', 'song-pedal:a'), mapping('b', 'transport-stop', 'release'), true],
    [
      'another control',
      mapping('a', 'transport-stop'),
      mapping('b', 'metronome-toggle', 'press', { ...cc64, channel: 2 }),
      false,
    ],
  ])('%s', (_, a, b, conflicts) => {
    expect(labelled([controller([a, b])]).length > 0).toBe(conflicts);
  });

  it('needs an enabled controller with a port and a binding; labels name the controller and the action', () => {
    const list = [controller([mapping('a', 'transport-stop'), { ...mapping('b', 'metronome-toggle'), name: 'Click' }])];
    expect(mappingConflicts(list, 'c1', 'a')).toEqual(['Board — Click']);
    expect(mappingConflicts(list, 'c1', 'b', () => 'Stop')).toEqual(['Board — Stop']);
    expect(labelled([{ ...list[0], portName: '' }])).toEqual([]);
    expect(labelled([{ ...list[0], enabled: false }])).toEqual([]);
  });
});

describe('stored controllers', () => {
  it('normalises entries, mappings and bindings, and reads the older per-action form', () => {
    const list = normalizeControllerProfiles([
      { name: 'no id' },
      {
        id: 'c1',
        name: '  ',
        mappings: [
          { id: 'm1', action: 'nonsense' },
          { action: 'preset:p1', trigger: 'sometimes', binding: { messageType: 'cc', channel: 'x', number: 1 } },
          {
            id: 'm3',
            action: 'song-pedal:m3',
            trigger: 'release',
            binding: { messageType: 'note', channel: 2, number: 60 },
            supportsRelease: 'yes',
          },
        ],
      },
      {
        id: 'c2',
        enabled: 0,
        bindings: { 'bank-next': { messageType: 'programChange', channel: 1, number: 4 }, bogus: cc64, 'slot-1': {} },
      },
    ]);
    expect(list.map((c) => [c.id, c.name, c.enabled, c.portName])).toEqual([
      ['c1', 'MIDI-контроллер 1', true, ''],
      ['c2', 'MIDI-контроллер 2', true, ''],
    ]);
    const [second, third] = list[0].mappings;
    expect(list[0].mappings).toHaveLength(2);
    expect(second).toMatchObject({ action: 'preset:p1', trigger: 'press' });
    expect(second.id).toMatch(/^mapping-\d+-[0-9a-z]{5}$/);
    expect(second.binding).toBeUndefined();
    expect(third).toEqual({
      id: 'm3',
      action: 'song-pedal:m3',
      trigger: 'release',
      binding: { messageType: 'note', channel: 2, number: 60 },
    });
    expect(list[1].mappings).toMatchObject([{ action: 'bank-next', binding: { messageType: 'programChange', number: 4 } }]);
  });

  it('an unreadable stored value gives no controllers, and is kept when the list is saved again', () => {
    expect(loadControllerProfiles({ getItem: () => '{oops', setItem: () => {} })).toEqual([]);
    expect(normalizeControllerProfiles({ id: 'x' })).toEqual([]);
    const store = new MemoryStore({ [CONTROLLERS_STORAGE_KEY]: '{"id":"c1"}' });
    saveControllerProfiles([], store);
    expect(store.getItem(CONTROLLERS_STORAGE_KEY)).toBe('[]');
    expect(store.getItem(`gigwarden:unreadable-${CONTROLLERS_STORAGE_KEY}`)).toBe('{"id":"c1"}');
  });

  it('song buttons for the cue editor', () => {
    const list = [
      controller([
        { ...mapping('p1', 'song-pedal:p1'), name: 'Left', supportsRelease: true },
        mapping('x', 'transport-stop'),
        { id: 'p2', action: 'song-pedal:p2', trigger: 'press' },
      ]),
      controller([{ ...mapping('p3', 'song-pedal:p3') }], { id: 'c2', name: 'Box', portName: '' }),
    ];
    expect(songPedals(list)).toEqual([
      { id: 'p1', label: 'Board — Left', ready: true, supportsRelease: true },
      { id: 'p2', label: 'Board — Кнопка 2', ready: false, supportsRelease: false },
      { id: 'p3', label: 'Box — Кнопка 1', ready: false, supportsRelease: false },
    ]);
  });
});

describe('learning', () => {
  const input = (id: number, data: number[], portName = PORT) => ({
    id,
    message: decodeMidiInput({ portName, timestamp: 0, data })!,
  });
  const unbound = () => [controller([{ id: 'm', action: 'transport-stop', trigger: 'press' }], { portName: '' })];

  it('binds a press, then marks release support when the same control lets go; takes the port', () => {
    let state = startLearn('c1', 'm', 4);
    let list = unbound();
    const steps: Array<[number, number[], boolean]> = [
      [4, [0xb0, 20, 127], false], // seen before learning began
      [5, [0xb0, 20, 0], false], // a release with nothing pressed
      [6, [0xb0, 20, 127], true],
      [7, [0xb0, 21, 0], false], // another control
      [8, [0xb0, 20, 100], false], // not a release
      [9, [0xb0, 20, 0], true],
    ];
    for (const [id, data, changes] of steps) {
      const out = learnFromInput(list, state!, input(id, data), 100);
      expect(out.changed).toBe(changes);
      list = out.controllers;
      if (out.learn === null) break;
      state = out.learn;
    }
    expect(list[0].portName).toBe(PORT);
    expect(list[0].mappings[0]).toMatchObject({ binding: { messageType: 'cc', channel: 1, number: 20 }, supportsRelease: true });
  });

  it('a program change binds at once; a press without release ends after 2.5 s; other ports are ignored', () => {
    const pc = learnFromInput(unbound(), startLearn('c1', 'm', 0), input(1, [0xc3, 9]), 0);
    expect(pc.learn).toBeNull();
    expect(pc.controllers[0].mappings[0]).toMatchObject({
      binding: { messageType: 'programChange', channel: 4, number: 9 },
      supportsRelease: false,
    });

    const pressed = learnFromInput(unbound(), startLearn('c1', 'm', 0), input(1, [0x90, 60, 99]), 1000);
    expect(pressed.controllers[0].mappings[0].supportsRelease).toBe(false);
    expect(learnExpired(pressed.learn, 3499)).toBe(false);
    expect(learnExpired(pressed.learn, 3500)).toBe(true);

    const elsewhere = learnFromInput(
      [controller([mapping('m', 'transport-stop')])],
      startLearn('c1', 'm', 0),
      input(1, [0xb0, 1, 127], 'x'),
      0,
    );
    expect(elsewhere.changed).toBe(false);
  });
});
