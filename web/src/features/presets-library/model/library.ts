// The library's group trees: which group is a root, a group's path, collapse flags, moving a
// group among its siblings, and the choices of a root group's destination.

import type { Effect, EffectGroup, PresetDestination, PresetGroup } from '../../../project';

type Group = PresetGroup | EffectGroup;

/** The parent a group really has: a parent id naming no group makes it a root. */
function parentOf(groups: readonly Group[], group: Group): string | null {
  return group.parentId && groups.some((g) => g.id === group.parentId) ? group.parentId : null;
}

export function rootGroups<G extends Group>(groups: readonly G[]): G[] {
  return groups.filter((g) => parentOf(groups, g) === null);
}

export function childGroups<G extends Group>(groups: readonly G[], parentId: string): G[] {
  return groups.filter((g) => g.id !== parentId && parentOf(groups, g) === parentId);
}

/** The group's id and the ids of all groups below it. */
export function descendantIds(groups: readonly Group[], groupId: string): Set<string> {
  const out = new Set([groupId]);
  for (let grew = true; grew;) {
    grew = false;
    for (const g of groups) {
      const parent = parentOf(groups, g);
      if (parent !== null && out.has(parent) && !out.has(g.id)) {
        out.add(g.id);
        grew = true;
      }
    }
  }
  return out;
}

/** Ancestors' names first, joined with " › "; a missing or repeated group ends the walk. */
export function groupPath(groups: readonly Group[], groupId: string): string {
  const byId = new Map(groups.map((g) => [g.id, g]));
  const names: string[] = [];
  const seen = new Set<string>();
  let current = byId.get(groupId);
  while (current && !seen.has(current.id)) {
    seen.add(current.id);
    names.unshift(current.name);
    current = current.parentId ? byId.get(current.parentId) : undefined;
  }
  return names.join(' › ');
}

/** Collapsed flags: the first root group starts open, every other group closed. */
export function initialCollapse(groups: readonly Group[]): Record<string, boolean> {
  const firstRoot = groups.find((g) => !g.parentId)?.id;
  return Object.fromEntries(groups.map((g) => [g.id, g.id !== firstRoot]));
}

/** Groups that appeared since get the same rule applied to them alone; known flags stay. */
export function withNewGroups(flags: Record<string, boolean>, groups: readonly Group[]): Record<string, boolean> {
  const added = groups.filter((g) => !Object.prototype.hasOwnProperty.call(flags, g.id));
  return added.length === 0 ? flags : { ...flags, ...initialCollapse(added) };
}

/**
 * Moves the dragged group to the target's place among its siblings. The target stands for its
 * nearest ancestor (or itself) that is a sibling of the dragged group; with none, nothing moves.
 * Positions of non-siblings in the full list stay as they were.
 */
export function reorderGroups<G extends Group>(groups: readonly G[], draggedId: string, targetId: string): G[] {
  const dragged = groups.find((g) => g.id === draggedId);
  if (!dragged) return groups.slice();
  const parent = parentOf(groups, dragged);
  const byId = new Map(groups.map((g) => [g.id, g]));
  const seen = new Set<string>();
  let target = byId.get(targetId);
  while (target && parentOf(groups, target) !== parent && !seen.has(target.id)) {
    seen.add(target.id);
    const up = parentOf(groups, target);
    target = up === null ? undefined : byId.get(up);
  }
  if (!target || parentOf(groups, target) !== parent || target.id === draggedId) return groups.slice();
  const siblings = groups.filter((g) => parentOf(groups, g) === parent);
  const from = siblings.findIndex((g) => g.id === draggedId);
  const to = siblings.findIndex((g) => g.id === target.id);
  const moved = siblings.slice();
  moved.splice(to, 0, ...moved.splice(from, 1));
  let next = 0;
  return groups.map((g) => (parentOf(groups, g) === parent ? moved[next++] : g));
}

/** Every MIDI destination; a companion destination in use by the group comes first. */
export function rootDestinationChoices(destinations: readonly PresetDestination[], currentId: string): PresetDestination[] {
  const midi = destinations.filter((d) => d.kind === 'midi');
  const current = destinations.find((d) => d.id === currentId);
  return current?.kind === 'mixloft' ? [current, ...midi] : midi;
}

export interface ChoiceTexts {
  legacyMixoDestination: string;
  viaMixloft: string;
}

export function destinationChoiceLabel(
  destination: PresetDestination,
  destinations: readonly PresetDestination[],
  texts: ChoiceTexts,
): string {
  if (destination.kind === 'mixloft') return `${destination.name || 'Mixloft'} — ${texts.legacyMixoDestination}`;
  const base = destination.name || destination.portName || '';
  const bridge = destination.mixoBridgeTargetId;
  if (!bridge) return base;
  const rack = destinations.find((d) => d.kind === 'mixloft' && d.mixoTargetId === bridge);
  return `${base} — ${texts.viaMixloft} ${rack?.name || bridge}`;
}

/** Items of the group and of every group below it. */
export function countInTree(groups: readonly Group[], items: readonly { group: string }[], groupId: string): number {
  const ids = descendantIds(groups, groupId);
  return items.filter((item) => ids.has(item.group)).length;
}

/** Removes an effect group with its subgroups; their mods go to the first remaining group, or away. */
export function deleteEffectGroup(
  effectGroups: readonly EffectGroup[],
  effects: readonly Effect[],
  groupId: string,
): { effectGroups: EffectGroup[]; effects: Effect[] } {
  const removed = descendantIds(effectGroups, groupId);
  const remaining = effectGroups.filter((g) => !removed.has(g.id));
  const heir = remaining[0]?.id;
  const kept = effects.flatMap((fx) => (!removed.has(fx.group) ? [fx] : heir === undefined ? [] : [{ ...fx, group: heir }]));
  return { effectGroups: remaining, effects: kept };
}

/** An integer read from a form field, or null. */
export function readInteger(text: string): number | null {
  const trimmed = text.trim();
  if (!/^-?\d+$/.test(trimmed)) return null;
  return Number(trimmed);
}

/** A CC number that can be sent: an integer 0..127. */
export function validCc(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= 127;
}
