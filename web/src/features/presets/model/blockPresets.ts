// A block's preset as one record, the program message of a route, the receivers to silence when
// another one becomes active, and which block's preset to prepare ahead of time.

import type { MidiOutputMessage } from '../../../lib/core';
import { getOwn, type Block, type Project } from '../../../project';
import { clampInt, isMk300, mk300PresetSysEx } from './profiles';
import { effectsForPreset, isBridgedToMixloft, presetRouteOf, presetRouteOfPreset, routeKey } from './routes';
import type { BlockPresetSpec, CcPair, CompanionTarget, MidiPresetRoute, MuteBatch, PresetRoute } from './types';

export function makeBlockPresetSpec(project: Project, trackId: string, block: Block): BlockPresetSpec {
  const preset = block.presetId ? project.presets.find((p) => p.id === block.presetId) : undefined;
  const route = preset ? presetRouteOfPreset(project, preset) : null;
  const program = preset ? preset.program : null;
  const effects = effectsForPreset(project, preset);
  const ccs: CcPair[] = [];
  for (const effectId of Object.keys(block.overrides ?? {})) {
    const effect = effects.find((e) => e.id === effectId);
    if (effect) ccs.push([clampInt(effect.cc, 0, 127, 0), getOwn(block.overrides, effectId) ? 127 : 0]);
  }
  const key = [trackId, block.id, routeKey(route), program ?? '-', JSON.stringify(ccs)].join(':');
  return { route, program, ccs, key };
}

/** The message that selects stored program `program` (1-based) on a MIDI route. */
export function programMessage(route: MidiPresetRoute, program: number): MidiOutputMessage {
  if (isMk300(route.deviceProfile)) return { kind: 'sysex', data: mk300PresetSysEx(program) };
  return { kind: 'pc', channel: route.channel, program: clampInt(program - 1, 0, 127, 0) };
}

export interface MuteTarget {
  route: MidiPresetRoute;
  muteProgram: number;
}

/** Each other MIDI receiver with a silent preset, once per route key (the last destination of a key wins). */
export function muteTargets(
  project: Project,
  active: PresetRoute | null | undefined,
  mute: boolean,
  targets: readonly CompanionTarget[],
): MuteTarget[] {
  if (!mute || !active) return [];
  const activeKey = routeKey(active);
  const byKey = new Map<string, MuteTarget>();
  for (const d of project.presetDestinations) {
    if (d.kind !== 'midi' || !d.enabled || isBridgedToMixloft(d, targets)) continue;
    const limit = isMk300(d.deviceProfile) ? 160 : 128;
    const muteProgram = d.muteProgram;
    if (muteProgram === undefined || !Number.isInteger(muteProgram) || muteProgram < 1 || muteProgram > limit) continue;
    const route = presetRouteOf(d);
    if (route?.kind !== 'midi' || routeKey(route) === activeKey) continue;
    byKey.set(routeKey(route), { route, muteProgram });
  }
  return [...byKey.values()];
}

export function muteInactiveDestinations(
  project: Project,
  active: PresetRoute | null | undefined,
  mute: boolean,
  targets: readonly CompanionTarget[],
): MuteBatch[] {
  return muteTargets(project, active, mute, targets).map(({ route, muteProgram }) => ({
    portName: route.portName,
    messages: [programMessage(route, muteProgram)],
  }));
}

const LEAD_LIMIT_SEC = 10;
const EPSILON = 0.001;

/** Song seconds ahead of a block at which its preset is prepared. */
export function presetLead(block: Pick<Block, 'presetLeadSec'> | undefined, rate: number | null | undefined): number {
  const lead = Math.min(LEAD_LIMIT_SEC, Math.max(0, block?.presetLeadSec ?? 0)) || 0;
  return lead * Math.max(0.01, rate || 1);
}

/** The block whose preset should be prepared now. */
export function presetLeadIndex(
  blocks: readonly Pick<Block, 'presetLeadSec'>[],
  starts: readonly number[],
  endTime: number,
  position: number,
  current: number,
  rate: number | null | undefined,
  loop: boolean,
): number {
  let s = current;
  for (let n = current + 1; n < blocks.length; n++) {
    if (position + presetLead(blocks[n], rate) + EPSILON >= starts[n]) s = n;
  }
  if (loop && blocks.length > 1 && current === blocks.length - 1 && position + presetLead(blocks[0], rate) + EPSILON >= endTime)
    s = 0;
  return s;
}
