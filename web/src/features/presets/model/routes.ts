// Where presets and modifications go: their destination through the group tree, the route the
// senders use and its key, and the redirection of MIDI destinations through a companion rack.

import type { Effect, Preset, PresetDestination, PresetGroup, Project } from '../../../project';
import { clampInt, isMk300 } from './profiles';
import type { BlockPresetSpec, CompanionTarget, MidiPresetRoute, MixloftPresetRoute, PresetRoute } from './types';

/** The root group's destination; a missing parent ends the walk, and so does a group seen before. */
function destinationOfGroup(
  project: Project,
  groups: readonly PresetGroup[],
  groupId: string | undefined,
): PresetDestination | null {
  const byId = new Map(groups.map((g) => [g.id, g]));
  let group = groupId === undefined ? undefined : byId.get(groupId);
  if (!group) return null;
  const visited = new Set([group.id]);
  while (group.parentId !== undefined && !visited.has(group.parentId)) {
    const parent = byId.get(group.parentId);
    if (!parent) break;
    visited.add(parent.id);
    group = parent;
  }
  const targetId = group.targetId;
  return project.presetDestinations.find((d) => d.id === targetId) ?? null;
}

export const presetDestinationOf = (project: Project, preset: Preset | null | undefined) =>
  preset ? destinationOfGroup(project, project.presetGroups, preset.group) : null;

export const effectDestinationOf = (project: Project, effect: Effect | null | undefined) =>
  effect ? destinationOfGroup(project, project.effectGroups, effect.group) : null;

/** The modifications that share the preset's destination. */
export function effectsForPreset(project: Project, preset: Preset | null | undefined): Effect[] {
  const destination = presetDestinationOf(project, preset);
  if (!destination) return [];
  return project.effects.filter((e) => effectDestinationOf(project, e)?.id === destination.id);
}

export function presetRouteOf(destination: PresetDestination | null | undefined): PresetRoute | null {
  if (!destination || !destination.enabled) return null;
  if (destination.kind === 'mixloft') {
    return { kind: 'mixloft', targetId: destination.mixoTargetId || 'default', destinationName: destination.name };
  }
  if (!destination.portName) return null;
  const route: MidiPresetRoute = {
    kind: 'midi',
    portName: destination.portName,
    channel: clampInt(destination.channel, 1, 16, 1) - 1,
    destinationName: destination.name,
  };
  if (destination.deviceProfile !== undefined) route.deviceProfile = destination.deviceProfile;
  if (destination.mixoBridgeTargetId !== undefined) route.mixoBridgeTargetId = destination.mixoBridgeTargetId;
  return route;
}

export const presetRouteOfPreset = (project: Project, preset: Preset | null | undefined) =>
  presetRouteOf(presetDestinationOf(project, preset));

/** Two routes with one key reach the same receiver. */
export function routeKey(route: PresetRoute | null | undefined): string {
  if (!route) return '-';
  if (route.kind === 'mixloft') return `mixloft:${route.targetId}`;
  return `midi:${route.portName}:${route.channel}:${route.deviceProfile ?? 'generic'}`;
}

export function destinationLabel(destination: PresetDestination | null | undefined): string {
  if (!destination) return '';
  if (destination.kind === 'mixloft') return destination.name.trim() || destination.mixoTargetId || 'rack-1';
  if (destination.mixoBridgeTargetId) return destination.name.trim() || destination.mixoBridgeTargetId;
  return `MIDI · ${destination.portName?.trim() || '—'} · CH ${destination.channel ?? 1}`;
}

/** A ready rack by id ("default" is "rack-1"), else the first ready rack on the port. */
export function findReadyMixloftTarget(
  targets: readonly CompanionTarget[],
  { targetId, portName }: { targetId?: string; portName?: string },
): CompanionTarget | null {
  const ready = targets.filter((t) => t.ready === true);
  if (targetId) {
    const id = targetId === 'default' ? 'rack-1' : targetId;
    return ready.find((t) => t.id === id) ?? null;
  }
  if (portName) return ready.find((t) => t.midiPort === portName) ?? null;
  return null;
}

export function isBridgedToMixloft(
  destination: PresetDestination | null | undefined,
  targets: readonly CompanionTarget[],
): boolean {
  if (!destination || destination.kind !== 'midi' || isMk300(destination.deviceProfile)) return false;
  if (destination.mixoBridgeTargetId === '') return false;
  return findReadyMixloftTarget(targets, { targetId: destination.mixoBridgeTargetId, portName: destination.portName }) !== null;
}

/** Sends the preset to a ready rack when its destination is served by one. */
export function routeThroughMixloft(spec: BlockPresetSpec, targets: readonly CompanionTarget[]): BlockPresetSpec {
  const route = spec.route;
  if (!route) return spec;
  if (route.kind === 'mixloft') {
    const found = findReadyMixloftTarget(targets, { targetId: route.targetId });
    if (!found || (found.id === route.targetId && route.targetId !== 'default')) return spec;
    const next: MixloftPresetRoute = { kind: 'mixloft', targetId: found.id, destinationName: route.destinationName };
    return { ...spec, route: next, key: `${spec.key}:via:${routeKey(next)}` };
  }
  if (isMk300(route.deviceProfile) || route.mixoBridgeTargetId === '') return spec;
  const found = findReadyMixloftTarget(targets, { targetId: route.mixoBridgeTargetId, portName: route.portName });
  if (!found) return spec;
  const next: MixloftPresetRoute = { kind: 'mixloft', targetId: found.id, destinationName: route.destinationName };
  return { ...spec, route: next, silenceRoute: route, key: `${spec.key}:via:${routeKey(next)}` };
}
