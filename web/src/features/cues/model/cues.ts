// Which of a song's MIDI cues go out when: block cues placed on the timeline, the lists the engine
// plays on its own clock, the selections the front end sends itself after a jump or along the
// position, and the latch behind pedal buttons. Positions are song seconds; every comparison
// allows 0.001 s.

import type { MidiOutputMessage, ScheduledMidiCue } from '../../../lib/core';
import {
  clamp,
  isFiniteNumber,
  normalizeMidiCues,
  trackTiming,
  type Block,
  type MidiCue,
  type MidiMessage,
  type PresetDestination,
  type Track,
} from '../../../project';
import { mk300PresetSysEx } from '../../presets';

const TOLERANCE = 0.001;
/** A jump lands this far before its target, so that a cue exactly there counts as passed. */
export const JUMP_EARLY = 0.002;

/** A block cue becomes a timeline cue at its block's start; one whose block is gone stays a block cue. */
export function blockCuesToTimeline(cues: readonly MidiCue[], blocks: readonly Block[], starts: readonly number[]): MidiCue[] {
  return cues.map((cue) => {
    if (cue.trigger !== 'block') return cue;
    const index = blocks.findIndex((b) => b.id === cue.blockId);
    const start = starts[index];
    if (index < 0 || !isFiniteNumber(start)) return cue;
    const { blockId: _blockId, ...rest } = cue;
    return { ...rest, trigger: 'timeline', atSec: Math.max(0, start) };
  });
}

/** The song's cues as every list below reads them. */
export function songCues(track: Track): MidiCue[] {
  return blockCuesToTimeline(normalizeMidiCues(track), track.blocks, trackTiming(track).starts);
}

// A timeline cue without a time (one whose stored trigger was unreadable) never fires.
const timed = (cue: MidiCue): cue is MidiCue & { atSec: number } => cue.trigger === 'timeline' && isFiniteNumber(cue.atSec);
const byTime = (a: MidiCue, b: MidiCue) => (a.atSec ?? 0) - (b.atSec ?? 0);

/** The enabled MIDI destination of the cue with a port, or null: such a cue is never sent. */
export function cueDestination(cue: MidiCue, destinations: readonly PresetDestination[]): PresetDestination | null {
  const d = destinations.find((x) => x.kind === 'midi' && x.id === cue.destinationId && x.enabled);
  return d && d.portName ? d : null;
}

/** Messages without a channel take the destination's. */
export function withDestinationChannel(destination: PresetDestination, messages: readonly MidiMessage[]): MidiMessage[] {
  return messages.map((m) => (m.channel === undefined ? { ...m, channel: destination.channel ?? 1 } : m));
}

/** Cue messages as the wire carries them: 0-based channels, and SysEx presets for an MK-300. */
export function toWireMessages(destination: PresetDestination, messages: readonly MidiMessage[]): MidiOutputMessage[] {
  const mk300 = destination.deviceProfile === 'mvave-mk300';
  return withDestinationChannel(destination, messages).map((m): MidiOutputMessage => {
    if (m.kind === 'pc' && mk300) return { kind: 'sysex', data: mk300PresetSysEx(m.program + 1) };
    const channel = clamp(Math.round((m.channel ?? 1) - 1), 0, 15);
    return m.kind === 'pc'
      ? { kind: 'pc', channel, program: m.program }
      : { kind: 'cc', channel, controller: m.controller, value: m.value };
  });
}

/** What the engine fires itself: load cues, or the timeline and play cues. */
export function buildMidiCueList(
  cues: readonly MidiCue[],
  destinations: readonly PresetDestination[],
  loadOnly = false,
): ScheduledMidiCue[] {
  const out: ScheduledMidiCue[] = [];
  for (const cue of cues) {
    const wanted = loadOnly ? cue.trigger === 'load' : cue.trigger === 'play' || timed(cue);
    const destination = wanted ? cueDestination(cue, destinations) : null;
    if (!destination) continue;
    out.push({
      atSec: cue.trigger === 'timeline' ? (cue.atSec ?? 0) : 0,
      onPlay: cue.trigger === 'play',
      portName: destination.portName!,
      messages: toWireMessages(destination, cue.messages),
    });
  }
  return out;
}

/** The state in force at t, after a jump: lasting cues up to t, grouped per destination. */
export function cuesToRestore(cues: readonly MidiCue[], t: number): MidiCue[] {
  const groups = new Map<string, MidiCue[]>();
  for (const cue of cues) {
    if (cue.behavior === 'pulse') continue;
    const inForce = cue.trigger === 'load' || cue.trigger === 'play' || (timed(cue) && cue.atSec <= t + TOLERANCE);
    if (!inForce) continue;
    const group = groups.get(cue.destinationId);
    if (group) group.push(cue);
    else groups.set(cue.destinationId, [cue]);
  }
  return [...groups.values()].flat();
}

/** Timeline cues in (a, b]. */
export function cuesInWindow(cues: readonly MidiCue[], a: number, b: number): MidiCue[] {
  if (b < a) return [];
  return cues.filter((c) => timed(c) && c.atSec > a + TOLERANCE && c.atSec <= b + TOLERANCE).sort(byTime);
}

/** A jump to a, then playing on to b. */
export function cuesAfterJump(cues: readonly MidiCue[], a: number, b: number): MidiCue[] {
  return [...cuesToRestore(cues, a - JUMP_EARLY), ...cuesInWindow(cues, a - JUMP_EARLY, b)];
}

/** Timeline cues due at t and not fired yet. */
export function dueTimelineCues(cues: readonly MidiCue[], t: number, fired: ReadonlySet<string>): MidiCue[] {
  return cues.filter((c) => timed(c) && c.atSec <= t + TOLERANCE && !fired.has(c.id)).sort(byTime);
}

/** Ids of the timeline cues at or before t: what a pass of the song has already fired there. */
export function firedUpTo(cues: readonly MidiCue[], t: number): Set<string> {
  return new Set(cues.filter((c) => timed(c) && c.atSec <= t + TOLERANCE).map((c) => c.id));
}

/** The manual cues a "song-pedal:<pedal id>" or "midi-cue:<cue id>" action names. */
export function manualCuesForAction(cues: readonly MidiCue[], action: string): MidiCue[] {
  const manual = cues.filter((c) => c.trigger === 'manual');
  if (action.startsWith('song-pedal:')) {
    const pedal = action.slice('song-pedal:'.length);
    return manual.filter((c) => c.pedalId === pedal);
  }
  if (action.startsWith('midi-cue:')) {
    const id = action.slice('midi-cue:'.length);
    return manual.filter((c) => c.id === id);
  }
  return [];
}

const releaseCopy = (cue: MidiCue): MidiCue => ({ ...cue, messages: cue.releaseMessages ?? [] });

/** The manual cues that are "on" (held or toggled on), and what each press and release sends. */
export class ManualCueLatch {
  private readonly on = new Map<string, MidiCue>();

  /** The cues to send, in order. */
  apply(cues: readonly MidiCue[], release: boolean): MidiCue[] {
    const out: MidiCue[] = [];
    for (const cue of cues) {
      const behavior = cue.manualBehavior ?? 'hold';
      const held = this.on.get(cue.id);
      if (release) {
        if (behavior === 'hold' && held) {
          this.on.delete(cue.id);
          out.push(releaseCopy(held));
        }
        continue;
      }
      if (held && behavior === 'toggle') {
        this.on.delete(cue.id);
        out.push(releaseCopy(held));
        continue;
      }
      if (held && behavior === 'hold') continue;
      out.push(cue);
      if (behavior !== 'press') this.on.set(cue.id, cue);
    }
    return out;
  }

  releaseAll(): MidiCue[] {
    const out = [...this.on.values()].map(releaseCopy);
    this.on.clear();
    return out;
  }
}
