// The text form of a song's MIDI cues: one line per cue, "[head: messages]" and, after " // ", the
// cue's other fields as JSON. The cue list stays the stored form; the text is written from it and
// parsed back only when the performer applies it.

import {
  isPlainObject,
  normalizeMidiCues,
  programLimit,
  type CueTrigger,
  type MidiCue,
  type MidiMessage,
  type PresetDestination,
} from '../../../project';

export const EXAMPLE_SCRIPT = '[midi: CC0.0@1, CC32.2@1, PC78@1, CC43.2@1]\n[midi@03:07.060: CC43.0@1]';

const META_SEPARATOR = ' // ';

/** Minutes (at least two digits, past 59 when needed) and seconds with three decimals. */
export function formatCueTime(seconds: number): string {
  const t = Math.max(0, seconds);
  const minutes = Math.floor(t / 60);
  return `${String(minutes).padStart(2, '0')}:${(t - 60 * minutes).toFixed(3).padStart(6, '0')}`;
}

/** "m:s" or "h:m:s", each part a number of at least 0; undefined when unreadable. */
export function parseCueTime(text: string): number | undefined {
  const parts = text.trim().split(':');
  if (parts.length < 2 || parts.length > 3 || parts.some((p) => p.trim() === '')) return undefined;
  const numbers = parts.map(Number);
  if (numbers.some((n) => !Number.isFinite(n) || n < 0)) return undefined;
  const [a, b, c] = numbers;
  return parts.length === 2 ? 60 * a + b : 3600 * a + 60 * b + c;
}

function normalizeMessages(messages: readonly unknown[]): MidiMessage[] {
  return normalizeMidiCues({ midiCues: [{ id: '', messages } as unknown as MidiCue] })[0].messages;
}

export function messageToScriptToken(message: MidiMessage): string {
  const [m] = normalizeMessages([message]);
  const body = m.kind === 'pc' ? `PC${m.program}` : `CC${m.controller}.${m.value}`;
  return m.channel === undefined ? body : `${body}@${m.channel}`;
}

const tokens = (messages: readonly MidiMessage[] | undefined) => (messages ?? []).map(messageToScriptToken).join(', ');

export function cueToScriptLine(cue: MidiCue): string {
  if (cue.trigger === 'manual') {
    const release = cue.releaseMessages?.length ? ` => ${tokens(cue.releaseMessages)}` : '';
    return `[hold: ${tokens(cue.messages)}${release}]`;
  }
  const head =
    cue.trigger === 'load'
      ? 'load'
      : cue.trigger === 'play'
        ? 'midi'
        : cue.trigger === 'block'
          ? `block#${encodeURIComponent(cue.blockId ?? '')}`
          : `midi@${formatCueTime(cue.atSec ?? 0)}`;
  return `[${head}: ${tokens(cue.messages)}]`;
}

export function cuesToScript(cues: readonly MidiCue[]): string {
  return cues
    .map((cue) => {
      const { messages: _messages, ...rest } = cue;
      return cueToScriptLine(cue) + META_SEPARATOR + JSON.stringify(rest);
    })
    .join('\n');
}

export function newCueId(): string {
  return `midi-${Date.now()}-${Math.random().toString(36).slice(2, 7).padEnd(5, '0')}`;
}

export interface ScriptResult {
  cues: MidiCue[];
  errors: string[];
}

// Head, then "@" and a time code or "#" and a block reference, ":", the messages, "]" at the end.
const COMMAND = /^\[(load|midi|hold|block)(?:@([\d:.]+)|#([^\]:\s]*))?\s*:\s*(.+)\]$/i;
const CC_TOKEN = /^CC(\d+)\.(\d+)(?:@(\d+))?$/i;
const PC_TOKEN = /^PC(\d+)(?:@(\d+))?$/i;

const TRIGGER_OF: Record<string, CueTrigger> = { load: 'load', midi: 'play', hold: 'manual', block: 'block' };

function readToken(token: string, programMax: number): MidiMessage | null {
  const channelOk = (text: string | undefined) => text === undefined || (Number(text) >= 1 && Number(text) <= 16);
  const withChannel = <M extends MidiMessage>(m: M, channel: string | undefined): M =>
    channel === undefined ? m : { ...m, channel: Number(channel) };
  const cc = CC_TOKEN.exec(token);
  if (cc) {
    const controller = Number(cc[1]);
    const value = Number(cc[2]);
    if (controller > 127 || value > 127 || !channelOk(cc[3])) return null;
    return withChannel({ kind: 'cc', controller, value }, cc[3]);
  }
  const pc = PC_TOKEN.exec(token);
  if (pc) {
    const program = Number(pc[1]);
    if (program > programMax || !channelOk(pc[2])) return null;
    return withChannel({ kind: 'pc', program }, pc[2]);
  }
  return null;
}

/**
 * Reads a script into cues. Every problem is collected as "Строка N: ..." (N counts the non-empty
 * lines) and the line is skipped; nothing stops the later lines.
 */
export function parseScript(
  text: string,
  defaultDestinationId: string,
  nextId: () => string = newCueId,
  destinations?: readonly PresetDestination[],
): ScriptResult {
  const lines = text
    .split('\n')
    .map((line) => line.replace(/\r$/, '').trim())
    .filter((line) => line !== '');
  const cues: MidiCue[] = [];
  const errors: string[] = [];
  const usedIds = new Set<string>();

  lines.forEach((line, index) => {
    const fail = (message: string) => errors.push(`Строка ${index + 1}: ${message}`);

    let meta: Record<string, unknown> = {};
    let command = line;
    const at = line.indexOf(META_SEPARATOR);
    if (at >= 0) {
      command = line.slice(0, at);
      let parsed: unknown;
      try {
        parsed = JSON.parse(line.slice(at + META_SEPARATOR.length));
      } catch {
        parsed = undefined;
      }
      if (!isPlainObject(parsed)) {
        fail('неверные данные события после //');
        return;
      }
      meta = parsed;
    }

    const destinationId = typeof meta.destinationId === 'string' ? meta.destinationId : defaultDestinationId;
    let programMax = 127;
    if (destinations) {
      const destination = destinations.find((d) => d.id === destinationId && d.kind === 'midi');
      if (!destination) {
        fail('устройство не найдено — выберите его в событии');
        return;
      }
      programMax = programLimit(destination) - 1;
    }

    const match = COMMAND.exec(command.trim());
    if (!match) {
      fail('ожидается [midi: ...], [midi@03:07.060: ...], [block#id: ...] или [hold: ... => ...]');
      return;
    }
    const head = match[1].toLowerCase();
    const [, , timeCode, blockRef, body] = match;
    let trigger = TRIGGER_OF[head];

    let atSec: number | undefined;
    if (timeCode !== undefined) {
      if (head !== 'midi') {
        fail('таймкод допустим только для midi');
        return;
      }
      atSec = parseCueTime(timeCode);
      if (atSec === undefined) {
        fail(`неверный таймкод «${timeCode}»`);
        return;
      }
      trigger = 'timeline';
    }

    let blockId: string | undefined;
    if (head === 'block') {
      if (!blockRef) {
        fail('не указан id блока');
        return;
      }
      try {
        blockId = decodeURIComponent(blockRef);
      } catch {
        fail('неверный id блока');
        return;
      }
    } else if (blockRef !== undefined) {
      fail('ссылка на блок допустима только для block');
      return;
    }

    let pieces = [body];
    if (head === 'hold') {
      pieces = body.split(/\s*=>\s*/);
      if (pieces.length > 2) {
        fail('в hold допускается только одна стрелка =>');
        return;
      }
    }
    const [press, release] = pieces.map((piece) => {
      const out: MidiMessage[] = [];
      for (const raw of piece.split(',')) {
        const token = raw.trim();
        if (token === '') continue;
        const message = readToken(token, programMax);
        if (message) out.push(message);
        else fail(`неверная команда «${token}»`);
      }
      return out;
    });

    const id = typeof meta.id === 'string' && meta.id !== '' ? meta.id : nextId();
    if (usedIds.has(id)) {
      fail('повторяется ID события');
      return;
    }
    usedIds.add(id);
    if (press.length === 0) return;

    const cue = {
      id,
      name: typeof meta.name === 'string' ? meta.name : trigger === 'timeline' ? `MIDI · ${formatCueTime(atSec ?? 0)}` : '',
      destinationId,
      trigger,
    } as MidiCue;
    if (trigger === 'timeline') cue.atSec = atSec;
    if (trigger === 'block') cue.blockId = blockId;
    cue.behavior = meta.behavior === 'pulse' ? 'pulse' : 'state';
    if (typeof meta.pedalId === 'string') cue.pedalId = meta.pedalId;
    if (meta.manualBehavior === 'press' || meta.manualBehavior === 'toggle') cue.manualBehavior = meta.manualBehavior;
    else if (trigger === 'manual') cue.manualBehavior = 'hold';
    cue.messages = press;
    if (trigger === 'manual') {
      if (release !== undefined) cue.releaseMessages = release;
    } else if (Array.isArray(meta.releaseMessages)) {
      cue.releaseMessages = normalizeMessages(meta.releaseMessages);
    }
    cues.push(cue);
  });
  return { cues, errors };
}
