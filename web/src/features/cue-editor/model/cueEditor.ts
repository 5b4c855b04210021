// The rules of the cue editor: where a cue sits on the song, how a time snaps to the beat, how a
// new cue is made, how the cards are ordered and what a card's head says.

import { pluralFormIndex } from '../../../i18n';
import type { Block, Effect, MidiCue, MidiMessage, PresetDestination, Track } from '../../../project';
import { trackTiming } from '../../../project';
import { defaultPresetFields, getDeviceProfile, messagesFromPresetFields, presetFieldsFromMessages } from '../../presets';

export type Lang = 'ru' | 'en';

export interface SongLayout {
  starts: number[];
  /** max(1, the song's length). */
  duration: number;
}

export function songLayout(track: Pick<Track, 'blocks' | 'audioDurSec'>): SongLayout {
  const timing = trackTiming(track);
  return { starts: timing.starts, duration: Math.max(1, timing.total) };
}

const hundredths = (t: number) => Math.round(t * 100) / 100;

/** Clamped to the song; to the nearest beat of the block in force when snapping, else to 0.01 s. */
export function snapCueTime(t: number, track: Pick<Track, 'blocks' | 'defaultBpm'>, layout: SongLayout, snap: boolean): number {
  const clamped = Math.min(layout.duration, Math.max(0, Number.isFinite(t) ? t : 0));
  if (!snap) return hundredths(clamped);
  let index = -1;
  layout.starts.forEach((start, i) => {
    if (start <= clamped) index = i;
  });
  const block = index >= 0 ? track.blocks[index] : undefined;
  const origin = index >= 0 ? layout.starts[index] : 0;
  const bpm = block?.bpm || track.defaultBpm || 120;
  const beat = (60 / bpm) * (4 / (block?.sig?.[1] || 4));
  const snapped = origin + Math.round((clamped - origin) / beat) * beat;
  return hundredths(Math.min(layout.duration, Math.max(0, snapped)));
}

export function cueTime(cue: MidiCue, blocks: readonly Block[], layout: SongLayout): number {
  if (cue.trigger === 'block') {
    const index = blocks.findIndex((b) => b.id === cue.blockId);
    return index >= 0 ? (layout.starts[index] ?? 0) : 0;
  }
  return cue.trigger === 'timeline' ? (cue.atSec ?? 0) : 0;
}

const GROUP: Record<MidiCue['trigger'], number> = { load: 0, play: 1, timeline: 1, block: 1, manual: 2 };
export const cueGroup = (cue: MidiCue) => GROUP[cue.trigger];

/** Load cues first, then the playback cues by time, then the button cues; list order breaks ties. */
export function orderCards(cues: readonly MidiCue[], blocks: readonly Block[], layout: SongLayout): MidiCue[] {
  return cues
    .map((cue, i) => ({ cue, i, group: cueGroup(cue), time: cueTime(cue, blocks, layout) }))
    .sort((a, b) => a.group - b.group || a.time - b.time || a.i - b.i)
    .map((x) => x.cue);
}

function randomBase36(length: number, random: () => number): string {
  let out = '';
  while (out.length < length) out += Math.floor(random() * 36).toString(36);
  return out;
}

export interface NewCueOptions {
  trigger: MidiCue['trigger'];
  /** Already snapped; timeline cues only. */
  atSec?: number;
  device: PresetDestination | null;
  blocks: readonly Block[];
  now?: () => number;
  random?: () => number;
}

export type AddOutcome = { kind: 'open'; cueId: string } | { kind: 'add'; cue: MidiCue };

/** A new cue, or the existing timeline cue of the same device within 0.01 s. */
export function addCue(cues: readonly MidiCue[], o: NewCueOptions): AddOutcome {
  const deviceId = o.device?.id ?? '';
  if (o.trigger === 'timeline') {
    const at = o.atSec ?? 0;
    const near = cues.find(
      (c) => c.trigger === 'timeline' && c.destinationId === deviceId && Math.abs((c.atSec ?? 0) - at) <= 0.01 + 1e-9,
    );
    if (near) return { kind: 'open', cueId: near.id };
  }
  const now = o.now ?? Date.now;
  const cue: MidiCue = {
    id: `midi-${now()}-${randomBase36(5, o.random ?? Math.random)}`,
    name: '',
    destinationId: deviceId,
    trigger: o.trigger,
    behavior: 'state',
    messages: [],
  };
  if (o.trigger === 'timeline') cue.atSec = o.atSec ?? 0;
  if (o.trigger === 'block') cue.blockId = o.blocks[0]?.id;
  if (o.trigger === 'manual') {
    cue.messages = [{ kind: 'cc', controller: 1, value: 127 }];
    cue.releaseMessages = [{ kind: 'cc', controller: 1, value: 0 }];
  } else {
    const profile = o.device?.deviceProfile ?? 'generic';
    cue.messages = messagesFromPresetFields(profile, defaultPresetFields(profile), [], o.device?.sceneController);
  }
  return { kind: 'add', cue };
}

/** The key M adds a cue only as a plain, first press outside text fields. */
export function isCueKey(
  event: Pick<KeyboardEvent, 'key' | 'repeat' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey' | 'target'>,
): boolean {
  if (event.repeat || event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return false;
  if (event.key !== 'm' && event.key !== 'M' && event.key !== 'м' && event.key !== 'М') return false;
  const target = event.target as { tagName?: string; isContentEditable?: boolean } | null;
  const tag = target?.tagName?.toUpperCase();
  return !(tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || target?.isContentEditable);
}

export function cueCountText(n: number, lang: Lang): string {
  const ru = ['событие', 'события', 'событий'];
  const en = ['event', 'events'];
  return `${n} ${lang === 'ru' ? ru[pluralFormIndex('ru', n)] : en[pluralFormIndex('en', n)]}`;
}

export function commandCountText(n: number, lang: Lang): string {
  const ru = ['команда', 'команды', 'команд'];
  const en = ['command', 'commands'];
  return `${n} ${lang === 'ru' ? ru[pluralFormIndex('ru', n)] : en[pluralFormIndex('en', n)]}`;
}

export function deviceName(d: PresetDestination): string {
  return d.name || d.portName || d.id;
}

const TRIGGER_LABEL: Record<Lang, Partial<Record<MidiCue['trigger'], string>>> = {
  ru: { load: 'При выборе песни', play: 'При старте воспроизведения', block: 'При входе в блок' },
  en: { load: 'When selecting the song', play: 'On playback start', block: 'On block entry' },
};

export function triggerLabel(cue: MidiCue, blocks: readonly Block[], lang: Lang): string {
  const label = TRIGGER_LABEL[lang][cue.trigger];
  if (!label) return '';
  if (cue.trigger !== 'block') return label;
  return `${label} — ${blocks.find((b) => b.id === cue.blockId)?.name ?? ''}`;
}

export function formatMessage(m: MidiMessage): string {
  return m.kind === 'pc' ? `PC ${m.program}` : `CC ${m.controller} = ${m.value}`;
}

export interface SummaryContext {
  destination: PresetDestination | undefined;
  effects: readonly Effect[];
  /** The library presets on the cue's destination, with their displayed numbers. */
  libraryPresets: readonly { name: string; program: number; displayed: number }[];
  lang: Lang;
}

function sceneController(d: PresetDestination | undefined): number | undefined {
  if (!d) return undefined;
  if (d.sceneController !== undefined) return d.sceneController;
  const fromProfile = getDeviceProfile(d.deviceProfile ?? 'generic').sceneController;
  return typeof fromProfile === 'number' ? fromProfile : undefined;
}

function sceneLabel(cue: MidiCue, d: PresetDestination | undefined, lang: Lang): string | null {
  const scene = sceneController(d);
  const [only] = cue.messages;
  if (scene === undefined || cue.messages.length !== 1 || only.kind !== 'cc' || only.controller !== scene) return null;
  if (d?.deviceProfile === 'line6-helix') return `Snapshot ${only.value + 1}`;
  return `${lang === 'ru' ? 'Сцена' : 'Scene'} ${String.fromCharCode(65 + only.value)}`;
}

/** The preset the messages select, named as the destination's profile counts it. */
export function presetDescription(messages: readonly MidiMessage[], d: PresetDestination | undefined, lang: Lang): string {
  const profile = d?.deviceProfile ?? 'generic';
  const fields = presetFieldsFromMessages(profile, messages, d?.sceneController);
  const ru = lang === 'ru';
  const n = fields.preset - 1 + (d?.kind === 'midi' && d.pcDisplayBase === 0 ? 0 : 1);
  const preset = `${ru ? 'Пресет' : 'Preset'} ${n}`;
  if (profile === 'kemper-profiler')
    return `${ru ? 'Перф.' : 'Perf.'} ${fields.performance} — ${ru ? 'Слот' : 'Slot'} ${fields.slot}`;
  if (fields.scene !== undefined) {
    if (profile === 'quad-cortex') return `${preset} — Scene ${String.fromCharCode(64 + fields.scene)}`;
    if (profile === 'line6-helix') return `${preset} — Snapshot ${fields.scene}`;
    if (profile === 'fractal-axe-fx') return `${preset} — ${ru ? 'Сцена' : 'Scene'} ${fields.scene}`;
  }
  return `${ru ? 'Пресет процессора №' : 'Processor preset no.'} ${n}`;
}

/** The card head's one-line summary of what the cue sends. */
export function cueSummary(cue: MidiCue, c: SummaryContext): string {
  const none = c.lang === 'ru' ? 'Нет команды' : 'No command';
  const pc = cue.messages.find((m) => m.kind === 'pc');
  const single = cue.messages.length === 1 && cue.messages[0].kind === 'cc' ? cue.messages[0] : null;
  const effect = single ? c.effects.find((e) => e.cc === single.controller) : undefined;
  const presetText = pc ? presetDescription(cue.messages, c.destination, c.lang) : null;
  const scene = sceneLabel(cue, c.destination, c.lang);
  if (cue.trigger === 'manual') {
    if (effect) return effect.name;
    if (presetText) return presetText;
    if (scene) return scene;
    if (single) return `CC ${single.controller}`;
    const count = cue.messages.length + (cue.releaseMessages?.length ?? 0);
    return count === 0 ? none : commandCountText(count, c.lang);
  }
  if (pc) {
    const library = c.libraryPresets.find((p) => p.program - 1 === pc.program);
    if (library) return `${library.name} — ${library.displayed}`;
    return presetText!;
  }
  if (effect && single)
    return `${effect.name} — ${single.value !== 0 ? (c.lang === 'ru' ? 'Включить' : 'On') : c.lang === 'ru' ? 'Выключить' : 'Off'}`;
  if (scene) return scene;
  return cue.messages.length === 0 ? none : cue.messages.map(formatMessage).join(', ');
}

export type CueAction = 'preset' | 'scene' | 'effect' | 'custom';

/** The scene controller of a destination: its own, else its profile's. */
export function destinationSceneController(d: PresetDestination | undefined): number | undefined {
  return sceneController(d);
}

/** What a card's "Action" shows for the cue. */
export function cueAction(cue: MidiCue, d: PresetDestination | undefined, effects: readonly Effect[]): CueAction {
  if (cue.messages.some((m) => m.kind === 'pc')) return 'preset';
  const [only] = cue.messages;
  const single = cue.messages.length === 1 && only.kind === 'cc' ? only : null;
  const scene = sceneController(d);
  if (single && scene !== undefined && single.controller === scene) return 'scene';
  if (single && effects.some((e) => e.cc === single.controller)) return 'effect';
  return 'custom';
}

/** The cue's messages (and, for a button cue, its release and behaviour) after choosing an action. */
export function withAction(
  cue: MidiCue,
  action: CueAction,
  d: PresetDestination | undefined,
  effects: readonly Effect[],
): MidiCue {
  const profile = d?.deviceProfile ?? 'generic';
  const next: MidiCue = { ...cue };
  let cc: number | null = null;
  switch (action) {
    case 'preset':
      next.messages = messagesFromPresetFields(profile, defaultPresetFields(profile), [], d?.sceneController);
      break;
    case 'scene':
      next.messages = [{ kind: 'cc', controller: sceneController(d) ?? 0, value: 0 }];
      break;
    case 'effect':
      cc = effects[0]?.cc ?? 0;
      next.messages = [{ kind: 'cc', controller: cc, value: 127 }];
      break;
    case 'custom':
      cc = 1;
      next.messages = [{ kind: 'cc', controller: 1, value: 127 }];
      break;
  }
  if (cue.trigger === 'manual') {
    if (cc === null) {
      next.releaseMessages = undefined;
      next.manualBehavior = 'press';
    } else {
      next.releaseMessages = [{ kind: 'cc', controller: cc, value: 0 }];
    }
  }
  return next;
}

/** A controller, value or program number as a message holds it: a whole number within 0..max. */
export const clampByte = (v: number, max = 127) => Math.min(max, Math.max(0, Math.round(Number.isFinite(v) ? v : 0)));
