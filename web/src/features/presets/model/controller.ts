// The block preset controller: prepares a block's preset ahead of its block and activates it on
// time. Its operations run one after another; a newer generation makes older work give up.

import type { Project } from '../../../project';
import { muteTargets } from './blockPresets';
import { routeKey } from './routes';
import type {
  BlockPresetController,
  BlockPresetSpec,
  CompanionTarget,
  PreparedPreset,
  PresetRoute,
  PresetTransport,
} from './types';

export function createBlockPresetController(transport: PresetTransport): BlockPresetController {
  return { transport, generation: 0, prepared: null, activeRouteKey: null, operationTail: Promise.resolve() };
}

/** Runs `operation` after the previous one settled, whatever its outcome. */
function queue<T>(c: BlockPresetController, operation: () => Promise<T>): Promise<T> {
  const run = c.operationTail.then(operation, operation);
  c.operationTail = run.catch(() => undefined);
  return run;
}

/** Sends every other receiver its silent preset, all at once; ends when all have settled. */
export async function silenceOtherDestinations(
  transport: PresetTransport,
  project: Project,
  active: PresetRoute | null | undefined,
  mute: boolean,
  targets: readonly CompanionTarget[],
): Promise<void> {
  await Promise.allSettled(muteTargets(project, active, mute, targets).map((t) => transport.sendProgram(t.route, t.muteProgram)));
}

export function prepareBlockPreset(c: BlockPresetController, spec: BlockPresetSpec): PreparedPreset {
  if (c.prepared && c.prepared.key === spec.key) return c.prepared;
  const g = ++c.generation;
  const promise = queue(c, async () => {
    if (g !== c.generation || !spec.route) return false;
    const ready = await c.transport.prepareBlock(spec.route, spec.program, spec.ccs);
    return g === c.generation && ready;
  });
  c.prepared = { key: spec.key, generation: g, promise };
  return c.prepared;
}

export async function activateBlockPreset(
  c: BlockPresetController,
  project: Project,
  spec: BlockPresetSpec,
  mute: boolean,
  targets: readonly CompanionTarget[],
): Promise<boolean> {
  const prepared = c.prepared && c.prepared.key === spec.key ? c.prepared : prepareBlockPreset(c, spec);
  const ready = await prepared.promise;
  if (c.prepared !== prepared || c.generation !== prepared.generation) return false;
  const route = spec.route;
  if (!route) return false;
  const silence = () => silenceOtherDestinations(c.transport, project, spec.silenceRoute ?? route, mute, targets);
  if (route.kind === 'midi') {
    // The program went out when it was prepared.
    void queue(c, silence);
    c.activeRouteKey = routeKey(route);
    return true;
  }
  if (spec.program === null) {
    c.activeRouteKey = routeKey(route);
    await queue(c, () => c.transport.sendBlock(route, null, spec.ccs));
    return true;
  }
  if (!ready) return false;
  const activated = await queue(c, async () => {
    await silence();
    return c.transport.activatePreparedPreset(route);
  });
  if (activated) c.activeRouteKey = routeKey(route);
  return activated;
}

/** Sends the block's preset now, dropping any preparation; errors reach the caller. */
export function sendBlockPresetNow(
  c: BlockPresetController,
  project: Project,
  spec: BlockPresetSpec,
  mute: boolean,
  targets: readonly CompanionTarget[],
): Promise<void> {
  const g = ++c.generation;
  c.prepared = null;
  return queue(c, async () => {
    if (g !== c.generation) return;
    await silenceOtherDestinations(c.transport, project, spec.silenceRoute ?? spec.route, mute, targets);
    if (g !== c.generation) return;
    if (spec.route) await c.transport.sendBlock(spec.route, spec.program, spec.ccs);
    if (g === c.generation) c.activeRouteKey = routeKey(spec.route);
  });
}

export function resetBlockPresetController(c: BlockPresetController): void {
  c.generation += 1;
  c.prepared = null;
  c.activeRouteKey = null;
}
