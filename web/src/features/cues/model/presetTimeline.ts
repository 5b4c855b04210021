// A song's block presets as the engine's preset timeline: one scheduled block per song block, each
// prepared a lead time ahead and applied at its start, with the receivers it silences.

import type { MidiOutputMessage, ScheduledMidiCue, ScheduledPresetBlock, ScheduledPresetRoute } from '../../../lib/core';
import { trackTiming, type Project, type Track } from '../../../project';
import {
  makeBlockPresetSpec,
  muteTargets,
  presetLead,
  programMessage,
  routeKey,
  routeThroughMixloft,
  type BlockPresetSpec,
  type CompanionTarget,
} from '../../presets';
import { buildMidiCueList, songCues } from './cues';

/** The preset each block of the song applies, after companion routing. */
export function blockSpecs(project: Project, track: Track, targets: readonly CompanionTarget[]): BlockPresetSpec[] {
  return track.blocks.map((block) => routeThroughMixloft(makeBlockPresetSpec(project, track.id, block), targets));
}

/**
 * One scheduled block per block of the track. A MIDI route sends its program change only when the
 * program last scheduled on that receiver (silencing included) differs; its restore messages always
 * hold the whole sound.
 */
export function buildPresetTimeline(
  project: Project,
  track: Track,
  targets: readonly CompanionTarget[],
  mute: boolean,
): ScheduledPresetBlock[] {
  const { starts } = trackTiming(track);
  const specs = blockSpecs(project, track, targets);
  const lastProgram = new Map<string, number | null>();
  return track.blocks.map((block, i) => {
    const spec = specs[i];
    const lead = presetLead(block, track.playbackRate);
    const atSec = starts[i];
    const timing = { atSec, prepareAtSec: Math.max(i > 0 ? starts[i - 1] : 0, atSec - lead), repeatPrepareLeadSec: lead };
    const { route } = spec;
    if (!route) return { ...timing, route: { kind: 'none' }, mute: [] };

    let scheduled: ScheduledPresetRoute;
    if (route.kind === 'midi') {
      const key = routeKey(route);
      const program = spec.program === null ? null : programMessage(route, spec.program);
      const ccs = spec.ccs.map(([controller, value]): MidiOutputMessage => ({ kind: 'cc', channel: route.channel, controller, value }));
      const changes = program !== null && lastProgram.get(key) !== spec.program;
      lastProgram.set(key, spec.program);
      scheduled = {
        kind: 'midi',
        portName: route.portName,
        messages: changes ? [program, ...ccs] : ccs,
        restoreMessages: program === null ? ccs : [program, ...ccs],
      };
    } else {
      scheduled = { kind: 'mixloft', targetId: route.targetId, program: spec.program, ccs: spec.ccs.map(([cc, value]) => ({ cc, value })) };
    }
    const silenced = muteTargets(project, spec.silenceRoute ?? route, mute, targets);
    for (const t of silenced) lastProgram.set(routeKey(t.route), t.muteProgram);
    return {
      ...timing,
      route: scheduled,
      mute: silenced.map((t) => ({ portName: t.route.portName, messages: [programMessage(t.route, t.muteProgram)] })),
    };
  });
}

/** What a native set-list song carries of its cues and presets. */
export interface SetlistTimelines {
  midi(track: Track): ScheduledMidiCue[];
  loadMidi(track: Track): ScheduledMidiCue[];
  presets(track: Track, first: boolean): ScheduledPresetBlock[];
}

/**
 * The engine plays a MIDI-script song's timeline, play and load cues, and an automatic song's
 * block presets. A pedalboard song's one-shot block needs the pedalboard's bank plan and is not
 * built here.
 */
export function setlistTimelines(
  project: () => Project,
  targets: () => readonly CompanionTarget[],
  mute: () => boolean,
): SetlistTimelines {
  const cues = (track: Track, loadOnly: boolean) =>
    track.presetControlMode === 'midi-script' ? buildMidiCueList(songCues(track), project().presetDestinations, loadOnly) : [];
  return {
    midi: (track) => cues(track, false),
    loadMidi: (track) => cues(track, true),
    presets: (track) =>
      track.presetControlMode === 'automatic' ? buildPresetTimeline(project(), track, targets(), mute()) : [],
  };
}
