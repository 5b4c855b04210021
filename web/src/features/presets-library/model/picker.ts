// The preset picker's folders: the library's groups with the presets that match the search.

import type { Preset, PresetGroup } from '../../../project';

export interface PickerNode {
  group: PresetGroup;
  items: Preset[];
  children: PickerNode[];
  /** Items here and in every group below. */
  count: number;
}

/** The search text matches the name, or "pc" and the displayed number. */
export function presetMatches(preset: Preset, displayed: number, search: string): boolean {
  const query = search.trim().toLowerCase();
  if (!query) return true;
  return preset.name.toLowerCase().includes(query) || `pc${displayed}`.includes(query);
}

export function pickerTree(
  groups: readonly PresetGroup[],
  presets: readonly Preset[],
  search: string,
  displayNumber: (preset: Preset) => number,
): PickerNode[] {
  const ids = new Set(groups.map((g) => g.id));
  const isRoot = (g: PresetGroup) => !g.parentId || !ids.has(g.parentId);
  const build = (group: PresetGroup, seen: Set<string>): PickerNode => {
    const inner = new Set(seen).add(group.id);
    const items = presets.filter((p) => p.group === group.id && presetMatches(p, displayNumber(p), search));
    const children = groups.filter((g) => g.parentId === group.id && !isRoot(g) && !inner.has(g.id)).map((g) => build(g, inner));
    return { group, items, children, count: items.length + children.reduce((n, c) => n + c.count, 0) };
  };
  return groups
    .filter(isRoot)
    .map((g) => build(g, new Set()))
    .filter((node) => node.count > 0);
}

/** Open at first: the current preset's group and its ancestors, else the first root group. */
export function initialExpanded(groups: readonly PresetGroup[], presets: readonly Preset[], value: string | null): Set<string> {
  const byId = new Map(groups.map((g) => [g.id, g]));
  const current = value ? presets.find((p) => p.id === value) : undefined;
  let group = current ? byId.get(current.group) : groups.find((g) => !g.parentId || !byId.has(g.parentId));
  const open = new Set<string>();
  while (group && !open.has(group.id)) {
    open.add(group.id);
    group = group.parentId ? byId.get(group.parentId) : undefined;
  }
  return open;
}
