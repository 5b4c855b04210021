// Auditions: a preset (or the library's preview) or a modification sent now, after routing
// through a companion rack, on the frame's own preset controller.

import type { Effect, Preset, Project } from '../../../project';
import {
  createBlockPresetController,
  directPresetTransport,
  effectDestinationOf,
  presetRouteOf,
  presetRouteOfPreset,
  routeKey,
  routeThroughMixloft,
  sendBlockPresetNow,
  type BlockPresetController,
  type BlockPresetSpec,
  type PresetContext,
} from '../../presets';

export function auditionSpec(project: Project, preset: Preset, context: PresetContext): BlockPresetSpec {
  const route = presetRouteOfPreset(project, preset);
  const key = ['audition', preset.id, routeKey(route), preset.program, JSON.stringify([])].join(':');
  return routeThroughMixloft({ route, program: preset.program, ccs: [], key }, context.targets);
}

export function effectSpec(project: Project, effect: Effect, context: PresetContext): BlockPresetSpec {
  const route = presetRouteOf(effectDestinationOf(project, effect));
  return routeThroughMixloft({ route, program: null, ccs: [[effect.cc, 127]], key: 'immediate-control' }, context.targets);
}

export interface AuditionHost {
  project(): Project;
  context(): PresetContext;
  fail(error: unknown): void;
}

export function createAuditioner(
  host: AuditionHost,
  controller: BlockPresetController = createBlockPresetController(directPresetTransport),
) {
  const send = (spec: BlockPresetSpec) => {
    const { muteInactive, targets } = host.context();
    return sendBlockPresetNow(controller, host.project(), spec, muteInactive, targets).catch(host.fail);
  };
  return {
    preset: (preset: Preset) => send(auditionSpec(host.project(), preset, host.context())),
    effect: (effect: Effect) => send(effectSpec(host.project(), effect, host.context())),
  };
}

export type Auditioner = ReturnType<typeof createAuditioner>;
