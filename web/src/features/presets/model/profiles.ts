// The device profiles and how a profile's preset fields become MIDI messages and back.

import { normalizeMidiCues, type MidiMessage } from '../../../project';
import type { DeviceProfileInfo, ProfilePresetFields } from './types';

const letters = ['A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'];

export const DEVICE_PROFILE_TABLE: readonly DeviceProfileInfo[] = [
  {
    id: 'generic',
    name: 'Обычное MIDI-устройство',
    maker: null,
    hint: 'Произвольные Program Change и Control Change.',
    sceneController: null,
    sceneNames: [],
  },
  {
    id: 'mvave-mk300',
    name: 'MK-300',
    maker: 'M-VAVE',
    hint: 'Номер пресета — от 1 до 160.',
    sceneController: null,
    sceneNames: [],
  },
  {
    id: 'quad-cortex',
    name: 'Quad Cortex',
    maker: 'Neural DSP',
    hint: null,
    sceneController: 43,
    sceneNames: letters.map((l) => `Scene ${l}`),
  },
  {
    id: 'line6-helix',
    name: 'Helix / HX',
    maker: 'Line 6',
    hint: null,
    sceneController: 69,
    sceneNames: letters.map((_, i) => `Snapshot ${i + 1}`),
  },
  { id: 'kemper-profiler', name: 'Profiler', maker: 'Kemper', hint: null, sceneController: null, sceneNames: [] },
  {
    id: 'fractal-axe-fx',
    name: 'Axe-Fx / FM',
    maker: 'Fractal Audio',
    hint: 'Для смены пресета укажите его номер. Для смены сцены укажите CC для Scene Select в процессоре.',
    sceneController: 'destination',
    sceneNames: [],
  },
  {
    id: 'boss-gt1000',
    name: 'GT-1000 / GT-1000CORE',
    maker: 'BOSS',
    hint: 'Выберите банк и патч. Чтобы управлять параметрами используйте CC, назначенные в процессоре.',
    sceneController: null,
    sceneNames: [],
  },
];

/** An unlisted id is the generic device. */
export function getDeviceProfile(id: string | null | undefined): DeviceProfileInfo {
  return DEVICE_PROFILE_TABLE.find((p) => p.id === id) ?? DEVICE_PROFILE_TABLE[0];
}

export const isMk300 = (profile: string | null | undefined) => profile === 'mvave-mk300';

/** Nearest integer within [lo, hi]; what is not a number becomes `fallback`. */
export function clampInt(value: unknown, lo: number, hi: number, fallback: number): number {
  const n = typeof value === 'number' ? Math.round(value) : Number.NaN;
  return Number.isFinite(n) ? Math.min(hi, Math.max(lo, n)) : fallback;
}

/** The MK-300 takes presets 1..160 as one SysEx message of 21 bytes (0 or missing means 1). */
export function mk300PresetSysEx(preset?: number | null): number[] {
  const t = clampInt((preset || 1) - 1, 0, 159, 0);
  const c = (((52 - 2 * t) % 512) + 512) % 512;
  return [
    0xf0,
    0x00,
    0x32,
    0x09,
    0x49,
    0x00,
    0x00,
    0x00,
    0x02,
    t & 0x7f,
    (t >> 7) & 0x7f,
    0x00,
    0x00,
    0x1e,
    0x00,
    0x00,
    0x00,
    0x00,
    c & 0x7f,
    (c >> 7) & 0x7f,
    0xf7,
  ];
}

/** The fields a new preset cue starts with. */
export function defaultPresetFields(profile: string): ProfilePresetFields {
  switch (profile) {
    case 'quad-cortex':
      return { preset: 1, setlist: 0, group: 0, scene: 1 };
    case 'line6-helix':
      return { preset: 1, setlist: 0 };
    case 'kemper-profiler':
      return { preset: 1, performance: 1, slot: 1 };
    case 'boss-gt1000':
      return { preset: 1, bank: 0 };
    default:
      return { preset: 1 };
  }
}

type Cc = Extract<MidiMessage, { kind: 'cc' }>;
type Pc = Extract<MidiMessage, { kind: 'pc' }>;

const firstCc = (messages: readonly MidiMessage[], controller: number | undefined) =>
  controller === undefined ? undefined : messages.find((m): m is Cc => m.kind === 'cc' && m.controller === controller);

export function presetFieldsFromMessages(
  profile: string,
  messages: readonly MidiMessage[],
  sceneController?: number,
): ProfilePresetFields {
  const r = messages.find((m): m is Pc => m.kind === 'pc')?.program ?? 0;
  const preset = clampInt(r, 0, isMk300(profile) ? 159 : 127, 0) + 1;
  const a = firstCc(messages, 0)?.value;
  const o = firstCc(messages, 32)?.value;
  const sceneOf = (controller: number | undefined) => {
    const cc = firstCc(messages, controller);
    return cc === undefined ? {} : { scene: cc.value + 1 };
  };
  switch (profile) {
    case 'quad-cortex':
      return { preset, group: a ?? 0, setlist: o ?? 0, ...sceneOf(43) };
    case 'line6-helix':
      return { preset, ...(o === undefined ? {} : { setlist: o }), ...sceneOf(69) };
    case 'kemper-profiler': {
      const e = (o ?? 0) * 128 + r;
      return { preset, performance: Math.floor(e / 5) + 1, slot: (e % 5) + 1 };
    }
    case 'fractal-axe-fx':
      return { preset, ...(a === undefined ? {} : { bank: a }), ...sceneOf(sceneController) };
    case 'boss-gt1000':
      return { preset, bank: a ?? 0 };
    case 'generic':
      return { preset, ...(a === undefined ? {} : { bank: a }) };
    default:
      return { preset };
  }
}

function managedControllers(profile: string, sceneController?: number): number[] {
  switch (profile) {
    case 'generic':
      return [0];
    case 'quad-cortex':
      return [0, 32, 43];
    case 'line6-helix':
      return [32, 69];
    case 'kemper-profiler':
      return [32];
    case 'fractal-axe-fx':
      return sceneController === undefined ? [0] : [0, sceneController];
    case 'boss-gt1000':
      return [0, 32];
    default:
      return [];
  }
}

/** The profile's messages for `fields`, followed by what of `existing` the profile does not manage. */
export function messagesFromPresetFields(
  profile: string,
  fields: ProfilePresetFields,
  existing: readonly MidiMessage[],
  sceneController?: number,
): MidiMessage[] {
  const managed = managedControllers(profile, sceneController);
  const firstPc = existing.findIndex((m) => m.kind === 'pc');
  const kept = existing.filter((m, i) => i !== firstPc && !(m.kind === 'cc' && managed.includes(m.controller)));
  const pcChannel = firstPc >= 0 ? existing[firstPc].channel : undefined;
  const withChannel = <M extends MidiMessage>(m: M, channel: number | undefined): M =>
    channel === undefined ? m : { ...m, channel };
  const cc = (controller: number, value: number): MidiMessage =>
    withChannel({ kind: 'cc', controller, value }, firstCc(existing, controller)?.channel);
  const pc = (program: number): MidiMessage => withChannel({ kind: 'pc', program }, pcChannel);

  const d = clampInt(fields.preset || 1, 1, isMk300(profile) ? 160 : 128, 1) - 1;
  const scene = fields.scene;
  let fresh: MidiMessage[];
  switch (profile) {
    case 'quad-cortex':
      fresh = [cc(0, fields.group ?? 0), cc(32, fields.setlist ?? 0), pc(d), ...(scene === undefined ? [] : [cc(43, scene - 1)])];
      break;
    case 'line6-helix':
      fresh = [
        ...(fields.setlist === undefined ? [] : [cc(32, fields.setlist)]),
        pc(d),
        ...(scene === undefined ? [] : [cc(69, scene - 1)]),
      ];
      break;
    case 'kemper-profiler': {
      const p = clampInt(fields.performance || 1, 1, 125, 1);
      const s = clampInt(fields.slot || 1, 1, 5, 1);
      const n = (p - 1) * 5 + s - 1;
      fresh = [cc(32, Math.floor(n / 128)), pc(n % 128)];
      break;
    }
    case 'fractal-axe-fx':
      fresh = [
        ...(fields.bank === undefined ? [] : [cc(0, fields.bank)]),
        pc(d),
        ...(sceneController === undefined || scene === undefined ? [] : [cc(sceneController, scene - 1)]),
      ];
      break;
    case 'boss-gt1000':
      fresh = [cc(0, fields.bank ?? 0), cc(32, 0), pc(d)];
      break;
    case 'generic':
      fresh = [...(fields.bank === undefined ? [] : [cc(0, fields.bank)]), pc(d)];
      break;
    default:
      fresh = [pc(d)];
  }
  return normalizeMidiCues({
    midiCues: [{ id: '', name: '', destinationId: '', trigger: 'load', messages: [...fresh, ...kept] }],
  })[0].messages;
}
