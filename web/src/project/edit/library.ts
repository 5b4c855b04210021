// Preset, modification, pedalboard and destination lists.

import {
  hasOwn,
  setOwn,
  timeId,
  type Effect,
  type EffectGroup,
  type PedalboardBank,
  type Preset,
  type PresetDestination,
  type PresetGroup,
  type Project,
  type Track,
} from '../model';
import { dropMissingPresets } from '../migrate';
import { nowOf, type EditOptions, type EditorState } from './state';
import { withProject } from './plumbing';

export function addPresetGroup(
  state: EditorState,
  name: string,
  destinationId: string,
  parentId?: string | null,
  options: EditOptions = {},
): EditorState {
  const groups = state.project.presetGroups;
  const parent = parentId ? groups.find((g) => g.id === parentId) : undefined;
  const group: PresetGroup = {
    id: timeId(
      'g',
      groups.map((g) => g.id),
      nowOf(options),
    ),
    name,
    targetId: parent ? parent.targetId : destinationId,
  };
  if (parent) group.parentId = parent.id;
  return withProject(state, { presetGroups: [...groups, group] });
}

export function addPreset(
  state: EditorState,
  name: string,
  program: number,
  groupId: string,
  options: EditOptions = {},
): EditorState {
  const presets = state.project.presets;
  const preset: Preset = {
    id: timeId(
      'p',
      presets.map((p) => p.id),
      nowOf(options),
    ),
    name,
    program,
    group: groupId,
  };
  return withProject(state, { presets: [...presets, preset] });
}

export function updatePreset(state: EditorState, presetId: string, changes: Partial<Omit<Preset, 'id'>>): EditorState {
  if (!state.project.presets.some((p) => p.id === presetId)) return state;
  return withProject(state, {
    presets: state.project.presets.map((p) => (p.id === presetId ? { ...p, ...changes, id: p.id } : p)),
  });
}

export function deletePreset(state: EditorState, presetId: string): EditorState {
  if (!state.project.presets.some((p) => p.id === presetId)) return state;
  const project = { ...state.project, presets: state.project.presets.filter((p) => p.id !== presetId) };
  return { ...state, project: dropMissingPresets(project) };
}

export function renamePresetGroup(state: EditorState, groupId: string, name: string): EditorState {
  return editPresetGroup(state, groupId, (g) => ({ ...g, name }));
}

export function movePresetGroup(state: EditorState, groupId: string, targetId: string): EditorState {
  return editPresetGroup(state, groupId, (g) => ({ ...g, targetId }));
}

function editPresetGroup(state: EditorState, groupId: string, change: (g: PresetGroup) => PresetGroup): EditorState {
  if (!state.project.presetGroups.some((g) => g.id === groupId)) return state;
  return withProject(state, { presetGroups: state.project.presetGroups.map((g) => (g.id === groupId ? change(g) : g)) });
}

export function setPresetGroups(state: EditorState, presetGroups: PresetGroup[]): EditorState {
  return withProject(state, { presetGroups });
}

/** Removes a group with its sub-groups; their presets move up, or are deleted when no group is left. */
export function deletePresetGroup(state: EditorState, groupId: string): EditorState {
  const groups = state.project.presetGroups;
  const group = groups.find((g) => g.id === groupId);
  if (!group) return state;
  const removed = new Set([groupId]);
  for (let grew = true; grew;) {
    grew = false;
    for (const g of groups) {
      if (g.parentId && removed.has(g.parentId) && !removed.has(g.id)) {
        removed.add(g.id);
        grew = true;
      }
    }
  }
  const remaining = groups.filter((g) => !removed.has(g.id));
  const remainingIds = new Set(remaining.map((g) => g.id));
  const isTopLevel = (g: PresetGroup) => !g.parentId || !remainingIds.has(g.parentId);
  const heir =
    (group.parentId && remainingIds.has(group.parentId) ? group.parentId : undefined) ??
    remaining.find((g) => isTopLevel(g) && g.targetId === group.targetId)?.id ??
    remaining[0]?.id;
  const presets = state.project.presets.flatMap((p) => {
    if (!removed.has(p.group)) return [p];
    return heir === undefined ? [] : [{ ...p, group: heir }];
  });
  const project = { ...state.project, presetGroups: remaining, presets };
  return { ...state, project: dropMissingPresets(project) };
}

export function setEffects(state: EditorState, effects: Effect[], effectGroups: EffectGroup[]): EditorState {
  const ids = new Set(effects.map((e) => e.id));
  const next = withProject(state, { effects, effectGroups });
  const project = next.project;
  const tracks: Record<string, Track> = {};
  for (const [key, track] of Object.entries(project.tracks)) {
    let changed = false;
    const blocks = track.blocks.map((b) => {
      const keys = Object.keys(b.overrides);
      if (keys.every((k) => ids.has(k))) return b;
      changed = true;
      const overrides: Record<string, boolean> = {};
      for (const k of keys) if (ids.has(k)) setOwn(overrides, k, b.overrides[k]);
      return { ...b, overrides };
    });
    setOwn(tracks, key, changed ? { ...track, blocks } : track);
  }
  const out: Project = { ...project, tracks };
  if (Array.isArray(project.padMods)) out.padMods = project.padMods.filter((id) => ids.has(id));
  return { ...next, project: out };
}

export function setPedalboard(
  state: EditorState,
  pedalboard: { pedalboardBanks: PedalboardBank[]; pad: string[]; padMods: string[]; pedalboardMode: 'classic' | 'banks' },
): EditorState {
  return withProject(state, pedalboard);
}

export function setPresetDestinations(state: EditorState, presetDestinations: PresetDestination[]): EditorState {
  return withProject(state, { presetDestinations });
}

export interface CompanionTarget {
  id: string;
  midiPort?: string | null;
}

/** Hosts each port-named MIDI destination without a bridge choice on the one companion target with that port. */
export function assignBridgeTargets(state: EditorState, targets: readonly CompanionTarget[]): EditorState {
  let changed = false;
  const presetDestinations = state.project.presetDestinations.map((d) => {
    if (d.kind !== 'midi' || !d.portName || hasOwn(d, 'mixoBridgeTargetId')) return d;
    const matches = targets.filter((t) => t.midiPort === d.portName);
    if (matches.length !== 1) return d;
    changed = true;
    return { ...d, mixoBridgeTargetId: matches[0].id };
  });
  return changed ? withProject(state, { presetDestinations }) : state;
}
