// A song's block presets as the engine's preset timeline: one scheduled block per song block, each
// prepared a lead time ahead and applied at its start, with the receivers it silences.

import type { MidiOutputMessage, ScheduledMidiCue, ScheduledPresetBlock, ScheduledPresetRoute } from '../../../lib/core';
import { projectBanks, trackTiming, type Project, type Track } from '../../../project';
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
import { bankIndexOf, planBankLoad } from '../../pedalboard';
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
      const ccs = spec.ccs.map(([controller, value]): MidiOutputMessage => ({
        kind: 'cc',
        channel: route.channel,
        controller,
        value,
      }));
      const changes = program !== null && lastProgram.get(key) !== spec.program;
      lastProgram.set(key, spec.program);
      scheduled = {
        kind: 'midi',
        portName: route.portName,
        messages: changes ? [program, ...ccs] : ccs,
        restoreMessages: program === null ? ccs : [program, ...ccs],
      };
    } else {
      scheduled = {
        kind: 'mixloft',
        targetId: route.targetId,
        program: spec.program,
        ccs: spec.ccs.map(([cc, value]) => ({ cc, value })),
      };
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

/** What the stage's pedalboard has chosen for the song on stage. */
export interface BoardChoice {
  bankIndex: number;
  presetId: string | null;
  /** Modification switches by effect id. */
  mods: Readonly<Record<string, boolean>>;
}

export const INITIAL_PRESET_UNAVAILABLE = 'Начальный пресет педалборда недоступен: ';

/**
 * A pedalboard song's sound at its start, applied once: the first block with the board's choice
 * (or the first block's own preset), plus the bank the companion loads ahead when preloading. The
 * bank goes under its plan key, which is what the stage's board recognises as already loaded.
 */
export function buildOneShotBlock(
  project: Project,
  track: Track,
  targets: readonly CompanionTarget[],
  mute: boolean,
  board: BoardChoice | null,
  preloading: boolean,
): ScheduledPresetBlock[] {
  const first = track.blocks[0];
  if (!first) return [];
  const banks = projectBanks(project);
  const choice = board ?? {
    bankIndex: bankIndexOf(banks, track.pedalboardStartBankId),
    presetId: first.presetId,
    mods: {},
  };
  const opening = { ...first, presetId: choice.presetId, overrides: { ...choice.mods } };
  const [block] = buildPresetTimeline(project, { ...track, blocks: [opening] }, targets, mute);
  const oneShot: ScheduledPresetBlock = { ...block, oneShot: true };
  if (!preloading || project.pedalboardMode === 'classic') return [oneShot];

  const bank = banks[choice.bankIndex];
  const plan = planBankLoad(project, bank, targets);
  if (!plan) return [oneShot];
  const holding = (bank?.presetIds ?? []).flatMap((id, slot) => (id !== null && id === choice.presetId ? [slot] : []));
  const loaded = plan.slots.find((s) => holding.includes(s.slot));
  if (!loaded && holding.some((slot) => plan.unavailableSlots.includes(slot))) throw INITIAL_PRESET_UNAVAILABLE + track.title;
  if (plan.slots.length === 0) return [oneShot];
  oneShot.bank = {
    id: plan.key,
    slots: plan.slots.map(({ slot, targetId, program, ccs }) => ({
      slot,
      targetId,
      program,
      ccs: ccs.map(([cc, value]) => ({ cc, value })),
    })),
    initialSlot: loaded?.slot ?? null,
  };
  return [oneShot];
}

/** What a native set-list song carries of its cues and presets. */
export interface SetlistTimelines {
  midi(track: Track): ScheduledMidiCue[];
  loadMidi(track: Track): ScheduledMidiCue[];
  /** `board` is the stage pedalboard's choice, given for the song on stage only. */
  presets(track: Track, board: BoardChoice | null): ScheduledPresetBlock[];
}

export interface SetlistTimelineInputs {
  project: () => Project;
  /** The companion's targets while the companion is in use, else none. */
  targets: () => readonly CompanionTarget[];
  mute: () => boolean;
  /** Banks are loaded ahead: the setting is on and the companion is in use. */
  preloading: () => boolean;
}

/**
 * The engine plays a MIDI-script song's timeline, play and load cues, an automatic song's block
 * presets and a pedalboard song's opening sound. Throws the text when a pedalboard song cannot
 * start on its preset.
 */
export function setlistTimelines({ project, targets, mute, preloading }: SetlistTimelineInputs): SetlistTimelines {
  const cues = (track: Track, loadOnly: boolean) =>
    track.presetControlMode === 'midi-script' ? buildMidiCueList(songCues(track), project().presetDestinations, loadOnly) : [];
  return {
    midi: (track) => cues(track, false),
    loadMidi: (track) => cues(track, true),
    presets(track, board) {
      if (track.presetControlMode === 'automatic') return buildPresetTimeline(project(), track, targets(), mute());
      if (track.presetControlMode !== 'pedalboard') return [];
      return buildOneShotBlock(project(), track, targets(), mute(), board, preloading());
    },
  };
}
