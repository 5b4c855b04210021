// Foot controllers and button boxes: their stored mappings, how an incoming MIDI message is read
// and matched to an action, and which mappings share a button.

import type { MidiInputMessage } from '../../../lib/core';
import { keepUnreadableSetting } from '../../../persistence';
import type { Project } from '../../../project';

export const CONTROLLERS_STORAGE_KEY = 'tennowick-midi-controllers-v1';

export type MidiMessageType = 'cc' | 'programChange' | 'note';
export type ControllerTrigger = 'press' | 'release' | 'change';

export interface MidiBinding {
  messageType: MidiMessageType;
  channel: number;
  number: number;
}

export interface MidiControllerMapping {
  id: string;
  action: string;
  trigger: ControllerTrigger;
  binding?: MidiBinding;
  name?: string;
  supportsRelease?: boolean;
}

export interface MidiControllerProfile {
  id: string;
  name: string;
  enabled: boolean;
  portName: string;
  mappings: MidiControllerMapping[];
}

export interface DecodedMidiInput {
  portName: string;
  timestamp: number;
  messageType: MidiMessageType;
  channel: number;
  number: number;
  value: number;
}

/** What the views receive; each handles a command once, by its increasing id. */
export interface ControllerCommand {
  id: number;
  action: string;
  trigger: ControllerTrigger;
}

export const FIXED_ACTIONS = [
  'slot-1',
  'slot-2',
  'slot-3',
  'slot-4',
  'bank-prev',
  'bank-next',
  'classic-prev',
  'classic-next',
  'transport-play-pause',
  'transport-stop',
  'metronome-toggle',
  'track-loop-toggle',
  'performance-mode-toggle',
  'track-prev',
  'track-next',
  'block-prev',
  'block-next',
] as const;

export const ACTION_LABEL_KEYS: Record<string, string> = {
  'slot-1': 'controllerSlotA',
  'slot-2': 'controllerSlotB',
  'slot-3': 'controllerSlotC',
  'slot-4': 'controllerSlotD',
  'bank-prev': 'controllerBankPrev',
  'bank-next': 'controllerBankNext',
  'classic-prev': 'controllerClassicPrev',
  'classic-next': 'controllerClassicNext',
  'transport-play-pause': 'controllerPlayPause',
  'transport-stop': 'controllerStop',
  'metronome-toggle': 'controllerMetronomeToggle',
  'track-loop-toggle': 'controllerLoopToggle',
  'performance-mode-toggle': 'controllerPerformanceMode',
  'track-prev': 'controllerTrackPrev',
  'track-next': 'controllerTrackNext',
  'block-prev': 'controllerBlockPrev',
  'block-next': 'controllerBlockNext',
};

const ACTION_PREFIXES = ['preset:', 'effect:', 'midi-cue:', 'song-pedal:'] as const;
const SONG_PEDAL = 'song-pedal:';
const MIDI_CUE = 'midi-cue:';
const TRIGGERS: readonly ControllerTrigger[] = ['press', 'release', 'change'];
const MESSAGE_TYPES: readonly MidiMessageType[] = ['cc', 'programChange', 'note'];

export const isSongPedal = (action: string) => action.startsWith(SONG_PEDAL);
export const isMidiCueAction = (action: string) => action.startsWith(MIDI_CUE);

export function isValidAction(action: unknown): action is string {
  if (typeof action !== 'string') return false;
  return (FIXED_ACTIONS as readonly string[]).includes(action) || ACTION_PREFIXES.some((p) => action.startsWith(p));
}

function randomBase36(length: number, random: () => number): string {
  let out = '';
  while (out.length < length) out += Math.floor(random() * 36).toString(36);
  return out;
}

export interface IdSource {
  now?: () => number;
  random?: () => number;
}

export function newControllerMapping(action = 'slot-1', ids: IdSource = {}): MidiControllerMapping {
  const now = ids.now ?? Date.now;
  return { id: `mapping-${now()}-${randomBase36(5, ids.random ?? Math.random)}`, action, trigger: 'press' };
}

export function controllerDefaultName(index: number): string {
  return index === 0 ? 'MIDI-контроллер' : `MIDI-контроллер ${index + 1}`;
}

export function newControllerProfile(index: number, ids: IdSource = {}): MidiControllerProfile {
  const now = ids.now ?? Date.now;
  return {
    id: `controller-${now()}-${randomBase36(4, ids.random ?? Math.random)}`,
    name: controllerDefaultName(index),
    enabled: true,
    portName: '',
    mappings: [newControllerMapping('transport-play-pause', ids)],
  };
}

/** A new song button: its action names the mapping itself. */
export function newSongButton(controller: MidiControllerProfile, lang: 'ru' | 'en', ids: IdSource = {}): MidiControllerMapping {
  const mapping = newControllerMapping('slot-1', ids);
  const count = controller.mappings.filter((m) => isSongPedal(m.action)).length;
  return { ...mapping, action: SONG_PEDAL + mapping.id, name: `${lang === 'ru' ? 'Кнопка' : 'Button'} ${count + 1}` };
}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function normalizeBinding(stored: unknown): MidiBinding | undefined {
  if (!isObject(stored)) return undefined;
  const { messageType, channel, number } = stored;
  if (!MESSAGE_TYPES.includes(messageType as MidiMessageType) || !finite(channel) || !finite(number)) return undefined;
  return { messageType: messageType as MidiMessageType, channel, number };
}

function normalizeMapping(stored: Record<string, unknown>, ids: IdSource): MidiControllerMapping | null {
  if (!isValidAction(stored.action)) return null;
  const mapping: MidiControllerMapping = {
    id: typeof stored.id === 'string' && stored.id ? stored.id : newControllerMapping('slot-1', ids).id,
    action: stored.action,
    trigger: TRIGGERS.includes(stored.trigger as ControllerTrigger) ? (stored.trigger as ControllerTrigger) : 'press',
  };
  const binding = normalizeBinding(stored.binding);
  if (binding) mapping.binding = binding;
  if (typeof stored.name === 'string') mapping.name = stored.name;
  if (stored.supportsRelease === true) mapping.supportsRelease = true;
  return mapping;
}

/** The stored list as the application uses it; anything unusable is dropped, never guessed. */
export function normalizeControllerProfiles(stored: unknown, ids: IdSource = {}): MidiControllerProfile[] {
  if (!Array.isArray(stored)) return [];
  const out: MidiControllerProfile[] = [];
  for (const entry of stored) {
    if (!isObject(entry) || typeof entry.id !== 'string') continue;
    let mappings: MidiControllerMapping[] = [];
    if (Array.isArray(entry.mappings)) {
      for (const m of entry.mappings) {
        const mapping = isObject(m) ? normalizeMapping(m, ids) : null;
        if (mapping) mappings.push(mapping);
      }
    } else if (isObject(entry.bindings)) {
      // The older form kept one binding per action.
      mappings = Object.entries(entry.bindings).flatMap(([action, binding]) => {
        const valid = normalizeBinding(binding);
        return isValidAction(action) && valid ? [{ ...newControllerMapping(action, ids), binding: valid }] : [];
      });
    }
    const position = out.length;
    const name = typeof entry.name === 'string' && entry.name.trim() ? entry.name : `MIDI-контроллер ${position + 1}`;
    out.push({
      id: entry.id,
      name,
      enabled: entry.enabled !== false,
      portName: typeof entry.portName === 'string' ? entry.portName : '',
      mappings,
    });
  }
  return out;
}

interface Store {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function localStore(): Store | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function loadControllerProfiles(store: Store | null = localStore()): MidiControllerProfile[] {
  try {
    const text = store?.getItem(CONTROLLERS_STORAGE_KEY);
    return text ? normalizeControllerProfiles(JSON.parse(text)) : [];
  } catch {
    return [];
  }
}

export function saveControllerProfiles(list: readonly MidiControllerProfile[], store: Store | null = localStore()): void {
  try {
    if (store) keepUnreadableSetting(CONTROLLERS_STORAGE_KEY, Array.isArray, store);
    store?.setItem(CONTROLLERS_STORAGE_KEY, JSON.stringify(list));
  } catch (error) {
    console.error('[MIDI controllers] could not be stored', error);
  }
}

/** One message of an input port, or null for anything but control, program and note messages. */
export function decodeMidiInput(payload: MidiInputMessage): DecodedMidiInput | null {
  const data = Array.isArray(payload?.data) ? payload.data : [];
  const [status = 0, b1 = 0, b2 = 0] = data;
  const channel = (status & 0x0f) + 1;
  const base = {
    portName: String(payload?.portName ?? ''),
    timestamp: Number(payload?.timestamp) || 0,
    channel,
    number: b1 & 0x7f,
  };
  switch (status & 0xf0) {
    case 0xb0:
      return { ...base, messageType: 'cc', value: b2 & 0x7f };
    case 0xc0:
      return { ...base, messageType: 'programChange', value: 127 };
    case 0x90:
      return { ...base, messageType: 'note', value: b2 & 0x7f };
    case 0x80:
      return { ...base, messageType: 'note', value: 0 };
    default:
      return null;
  }
}

export interface ControllerMatch {
  action: string;
  mappingId: string;
  trigger: ControllerTrigger;
}

const sameControl = (binding: MidiBinding | undefined, message: Pick<DecodedMidiInput, 'messageType' | 'channel' | 'number'>) =>
  !!binding &&
  binding.messageType === message.messageType &&
  binding.channel === message.channel &&
  binding.number === message.number;

export function matchControllerMapping(
  controllers: readonly MidiControllerProfile[],
  message: DecodedMidiInput,
  allow: (action: string) => boolean = () => true,
): ControllerMatch | null {
  for (const controller of controllers) {
    if (!controller.enabled || controller.portName !== message.portName) continue;
    for (const mapping of controller.mappings) {
      if (!sameControl(mapping.binding, message) || !allow(mapping.action)) continue;
      const pedal = isSongPedal(mapping.action);
      const fires =
        message.messageType === 'programChange' ||
        pedal ||
        mapping.trigger === 'change' ||
        (mapping.trigger === 'press' && message.value > 0) ||
        (mapping.trigger === 'release' && message.value === 0);
      if (!fires) continue;
      const trigger: ControllerTrigger = pedal ? (message.value === 0 ? 'release' : 'press') : mapping.trigger;
      return { action: mapping.action, mappingId: mapping.id, trigger };
    }
  }
  return null;
}

export interface ActionFilterContext {
  pedalboardMode: 'classic' | 'banks';
  /** Manual cue ids of the song the open view registered. */
  manualCueIds: ReadonlySet<string>;
}

export function actionFilter({ pedalboardMode, manualCueIds }: ActionFilterContext): (action: string) => boolean {
  return (action) => {
    if (isMidiCueAction(action)) return manualCueIds.has(action.slice(MIDI_CUE.length));
    if (action.startsWith('slot-') || action.startsWith('bank-')) return pedalboardMode !== 'classic';
    if (action.startsWith('classic-')) return pedalboardMode === 'classic';
    return true;
  };
}

export const DEBOUNCE_MS = 60;

/** Drops the repeat of the last accepted match that arrives within 60 ms of it. */
export class ControllerDebounce {
  private last: { key: string; at: number } | null = null;

  accept(message: DecodedMidiInput, match: ControllerMatch, now: number): boolean {
    const key = `${message.portName}:${match.mappingId}:${message.value}`;
    if (this.last && this.last.key === key && now - this.last.at < DEBOUNCE_MS) return false;
    this.last = { key, at: now };
    return true;
  }
}

export interface SongPedal {
  id: string;
  label: string;
  ready: boolean;
  supportsRelease: boolean;
}

export function songPedals(controllers: readonly MidiControllerProfile[], lang: 'ru' | 'en' = 'ru'): SongPedal[] {
  const word = lang === 'ru' ? 'Кнопка' : 'Button';
  return controllers.flatMap((controller) => {
    let position = 0;
    return controller.mappings.flatMap((mapping) => {
      if (!isSongPedal(mapping.action)) return [];
      position += 1;
      return [
        {
          id: mapping.action.slice(SONG_PEDAL.length),
          label: `${controller.name} — ${mapping.name || `${word} ${position}`}`,
          ready: controller.enabled && !!controller.portName && !!mapping.binding,
          supportsRelease: mapping.supportsRelease === true,
        },
      ];
    });
  });
}

type Scope = 'classic' | 'bank' | 'both';

function scopeOf(action: string): Scope {
  if (action.startsWith('classic-')) return 'classic';
  if (action.startsWith('slot-') || action.startsWith('bank-')) return 'bank';
  return 'both';
}

/** Labels of the other mappings that the same button would also fire. */
export function mappingConflicts(
  controllers: readonly MidiControllerProfile[],
  controllerId: string,
  mappingId: string,
  actionLabel: (action: string) => string = (a) => a,
): string[] {
  const owner = controllers.find((c) => c.id === controllerId);
  const mapping = owner?.mappings.find((m) => m.id === mappingId);
  if (!owner || !mapping || !owner.enabled || !owner.portName || !mapping.binding) return [];
  const binding = mapping.binding;
  const scope = scopeOf(mapping.action);
  const labels: string[] = [];
  for (const controller of controllers) {
    if (!controller.enabled || controller.portName !== owner.portName) continue;
    for (const other of controller.mappings) {
      if (other === mapping || !sameControl(other.binding, binding)) continue;
      const otherScope = scopeOf(other.action);
      if (scope !== 'both' && otherScope !== 'both' && scope !== otherScope) continue;
      if (isMidiCueAction(mapping.action) && isMidiCueAction(other.action)) continue;
      const overlaps =
        binding.messageType === 'programChange' ||
        isSongPedal(mapping.action) ||
        isSongPedal(other.action) ||
        mapping.trigger === 'change' ||
        other.trigger === 'change' ||
        mapping.trigger === other.trigger;
      if (overlaps) labels.push(`${controller.name} — ${other.name || actionLabel(other.action)}`);
    }
  }
  return labels;
}

/** Distinct input ports of the enabled controllers, in list order. */
export function controllerPorts(controllers: readonly MidiControllerProfile[]): string[] {
  return [...new Set(controllers.filter((c) => c.enabled && c.portName).map((c) => c.portName))];
}

/** Every manual cue of the project, for the older bindings to one song's cue. */
export function legacyCueChoices(project: Pick<Project, 'tracks'>): { cueId: string; label: string }[] {
  return Object.values(project.tracks).flatMap((track) =>
    (track.midiCues ?? [])
      .filter((cue) => cue.trigger === 'manual')
      .map((cue) => ({ cueId: cue.id, label: `${track.title} — ${cue.name || 'MIDI'}` })),
  );
}
