import { describe, expect, test } from 'vitest';
import type { MidiMessage } from '../../../project';
import {
  DEVICE_PROFILE_TABLE,
  getDeviceProfile,
  messagesFromPresetFields,
  mk300PresetSysEx,
  presetFieldsFromMessages,
} from './profiles';
import type { ProfilePresetFields } from './types';

const hex = (bytes: number[]) => bytes.map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');
const pc = (program: number, channel?: number): MidiMessage =>
  channel ? { kind: 'pc', program, channel } : { kind: 'pc', program };
const cc = (controller: number, value: number, channel?: number): MidiMessage =>
  channel ? { kind: 'cc', controller, value, channel } : { kind: 'cc', controller, value };

describe('device profiles', () => {
  test('the seven profiles in order, with their makers, scene controllers and scene names', () => {
    expect(DEVICE_PROFILE_TABLE.map((p) => [p.id, p.name, p.maker, p.sceneController])).toEqual([
      ['generic', 'Обычное MIDI-устройство', null, null],
      ['mvave-mk300', 'MK-300', 'M-VAVE', null],
      ['quad-cortex', 'Quad Cortex', 'Neural DSP', 43],
      ['line6-helix', 'Helix / HX', 'Line 6', 69],
      ['kemper-profiler', 'Profiler', 'Kemper', null],
      ['fractal-axe-fx', 'Axe-Fx / FM', 'Fractal Audio', 'destination'],
      ['boss-gt1000', 'GT-1000 / GT-1000CORE', 'BOSS', null],
    ]);
    const names = (id: string) => getDeviceProfile(id).sceneNames;
    expect([names('quad-cortex')[0], names('quad-cortex')[7], names('line6-helix')[0], names('line6-helix')[7]]).toEqual([
      'Scene A',
      'Scene H',
      'Snapshot 1',
      'Snapshot 8',
    ]);
    expect(getDeviceProfile('mvave-mk300').hint).toBe('Номер пресета — от 1 до 160.');
    expect(getDeviceProfile('unknown-box').id).toBe('generic');
    expect(getDeviceProfile(undefined).id).toBe('generic');
  });

  test.each([
    [1, 'F0 00 32 09 49 00 00 00 02 00 00 00 00 1E 00 00 00 00 34 00 F7'],
    [160, 'F0 00 32 09 49 00 00 00 02 1F 01 00 00 1E 00 00 00 00 76 01 F7'],
    [2, 'F0 00 32 09 49 00 00 00 02 01 00 00 00 1E 00 00 00 00 32 00 F7'],
    [27, 'F0 00 32 09 49 00 00 00 02 1A 00 00 00 1E 00 00 00 00 00 00 F7'],
    [28, 'F0 00 32 09 49 00 00 00 02 1B 00 00 00 1E 00 00 00 00 7E 03 F7'],
    [0, 'F0 00 32 09 49 00 00 00 02 00 00 00 00 1E 00 00 00 00 34 00 F7'],
    [999, 'F0 00 32 09 49 00 00 00 02 1F 01 00 00 1E 00 00 00 00 76 01 F7'],
  ])('MK-300 preset %d is one 21-byte SysEx message', (preset, bytes) => {
    const message = mk300PresetSysEx(preset);
    expect(message).toHaveLength(21);
    expect(hex(message)).toBe(bytes);
  });

  // profile, fields, scene controller, messages, fields read back
  const cases: [string, ProfilePresetFields, number | undefined, MidiMessage[], ProfilePresetFields][] = [
    ['generic', { preset: 5, bank: 2 }, undefined, [cc(0, 2), pc(4)], { preset: 5, bank: 2 }],
    ['generic', { preset: 1 }, undefined, [pc(0)], { preset: 1 }],
    ['mvave-mk300', { preset: 160 }, undefined, [pc(159)], { preset: 160 }],
    ['mvave-mk300', { preset: 0 }, undefined, [pc(0)], { preset: 1 }],
    [
      'quad-cortex',
      { preset: 3, group: 1, setlist: 2, scene: 4 },
      undefined,
      [cc(0, 1), cc(32, 2), pc(2), cc(43, 3)],
      { preset: 3, group: 1, setlist: 2, scene: 4 },
    ],
    ['quad-cortex', { preset: 200 }, undefined, [cc(0, 0), cc(32, 0), pc(127)], { preset: 128, group: 0, setlist: 0 }],
    [
      'line6-helix',
      { preset: 10, setlist: 1, scene: 8 },
      undefined,
      [cc(32, 1), pc(9), cc(69, 7)],
      { preset: 10, setlist: 1, scene: 8 },
    ],
    ['line6-helix', { preset: 2 }, undefined, [pc(1)], { preset: 2 }],
    [
      'kemper-profiler',
      { preset: 1, performance: 26, slot: 3 },
      undefined,
      [cc(32, 0), pc(127)],
      { preset: 128, performance: 26, slot: 3 },
    ],
    [
      'kemper-profiler',
      { preset: 1, performance: 26, slot: 4 },
      undefined,
      [cc(32, 1), pc(0)],
      { preset: 1, performance: 26, slot: 4 },
    ],
    [
      'kemper-profiler',
      { preset: 1, performance: 200, slot: 9 },
      undefined,
      [cc(32, 4), pc(112)],
      { preset: 113, performance: 125, slot: 5 },
    ],
    ['fractal-axe-fx', { preset: 7, bank: 1, scene: 2 }, 34, [cc(0, 1), pc(6), cc(34, 1)], { preset: 7, bank: 1, scene: 2 }],
    ['fractal-axe-fx', { preset: 7, scene: 2 }, undefined, [pc(6)], { preset: 7 }],
    ['boss-gt1000', { preset: 4, bank: 2 }, undefined, [cc(0, 2), cc(32, 0), pc(3)], { preset: 4, bank: 2 }],
  ];

  test.each(cases)('%s: fields %j become the profile messages and read back', (profile, fields, scene, messages, back) => {
    const built = messagesFromPresetFields(profile, fields, [], scene);
    expect(built).toEqual(messages);
    expect(presetFieldsFromMessages(profile, built, scene)).toEqual(back);
  });

  test('editing keeps what the profile does not manage, after the new messages, and the channels it had', () => {
    const existing = [cc(43, 5, 2), cc(7, 100), pc(9, 3), cc(0, 4, 4), pc(11)];
    // "Keep current" scene: the old scene change goes, the volume change and the second program stay.
    expect(messagesFromPresetFields('quad-cortex', { preset: 2, group: 0, setlist: 0 }, existing)).toEqual([
      cc(0, 0, 4),
      cc(32, 0),
      pc(1, 3),
      cc(7, 100),
      pc(11),
    ]);
    // Values are brought into range as stored cue messages are.
    expect(messagesFromPresetFields('generic', { preset: 3, bank: 300 }, [])).toEqual([cc(0, 127), pc(2)]);
  });
});
