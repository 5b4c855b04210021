// Pedalboard banks: four slots A–D per bank, the banks a project holds (made from the older flat
// pad when none are stored), and the plan by which a bank is loaded into the companion.

import type { Preset, Project, PedalboardBank } from '../../../project';
import { findReadyMixloftTarget, isMk300, presetDestinationOf, presetRouteOf, type CompanionTarget } from '../../presets';

export const SLOT_LETTERS = ['A', 'B', 'C', 'D'] as const;
export const SLOT_COUNT = 4;

function randomBase36(length: number, random: () => number): string {
  let out = '';
  while (out.length < length) out += Math.floor(random() * 36).toString(36);
  return out;
}

const fourSlots = (ids: readonly (string | null | undefined)[]): (string | null)[] =>
  Array.from({ length: SLOT_COUNT }, (_, i) => (typeof ids[i] === 'string' ? (ids[i] as string) : null));

export function newPedalboardBank(
  index: number,
  presetIds: readonly (string | null)[] = [],
  now: () => number = Date.now,
  random: () => number = Math.random,
): PedalboardBank {
  return {
    id: `pedal-bank-${index + 1}-${now()}-${randomBase36(4, random)}`,
    name: `Банк ${index + 1}`,
    presetIds: fourSlots(presetIds),
  };
}

export function projectBanks(project: Pick<Project, 'pedalboardBanks' | 'pad'>): PedalboardBank[] {
  const stored = Array.isArray(project.pedalboardBanks) ? project.pedalboardBanks : [];
  if (stored.length > 0) {
    return stored.map((bank, i) => ({
      id: typeof bank?.id === 'string' && bank.id ? bank.id : `pedal-bank-${i + 1}`,
      name: typeof bank?.name === 'string' && bank.name.trim() ? bank.name : `Банк ${i + 1}`,
      presetIds: fourSlots(Array.isArray(bank?.presetIds) ? bank.presetIds : []),
    }));
  }
  const pad = (Array.isArray(project.pad) ? project.pad : []).filter((id): id is string => typeof id === 'string');
  if (pad.length === 0) return [{ id: 'pedal-bank-1', name: 'Банк 1', presetIds: fourSlots([]) }];
  return Array.from({ length: Math.ceil(pad.length / SLOT_COUNT) }, (_, k) => ({
    id: `pedal-bank-${k + 1}`,
    name: `Банк ${k + 1}`,
    presetIds: fourSlots(pad.slice(k * SLOT_COUNT, (k + 1) * SLOT_COUNT)),
  }));
}

export function bankIndexOf(banks: readonly PedalboardBank[], id: string | null | undefined): number {
  const index = banks.findIndex((b) => b.id === id);
  return index < 0 ? 0 : index;
}

export function stepIndex(index: number, step: number, count: number): number {
  if (count <= 0) return 0;
  return (((index + step + count) % count) + count) % count;
}

export function pedalboardPresetIds(project: Pick<Project, 'pedalboardMode' | 'pedalboardBanks' | 'pad'>): string[] {
  const ids =
    project.pedalboardMode === 'classic'
      ? Array.isArray(project.pad)
        ? project.pad
        : []
      : projectBanks(project).flatMap((b) => b.presetIds);
  return [...new Set(ids.filter((id): id is string => typeof id === 'string' && id !== ''))];
}

export function pedalboardPresets(project: Project): Preset[] {
  const byId = new Map(project.presets.map((p) => [p.id, p]));
  return pedalboardPresetIds(project).flatMap((id) => (byId.has(id) ? [byId.get(id)!] : []));
}

export interface BankPlanSlot {
  slot: number;
  presetId: string;
  targetId: string;
  program: number;
  ccs: [number, number][];
}

export interface BankLoadPlan {
  id: string;
  key: string;
  slots: BankPlanSlot[];
  unsupportedSlots: number[];
  fallbackSlots: number[];
  unavailableSlots: number[];
}

/** Which slots of a bank the companion can hold, and the key that names exactly that content. */
export function planBankLoad(
  project: Project,
  bank: PedalboardBank | null | undefined,
  targets: readonly CompanionTarget[],
): BankLoadPlan | null {
  if (!bank) return null;
  const slots: BankPlanSlot[] = [];
  const unsupportedSlots: number[] = [];
  const fallbackSlots: number[] = [];
  const unavailableSlots: number[] = [];
  bank.presetIds.slice(0, SLOT_COUNT).forEach((presetId, slot) => {
    if (typeof presetId !== 'string' || presetId === '') return;
    const preset = project.presets.find((p) => p.id === presetId);
    if (!preset) {
      unsupportedSlots.push(slot);
      unavailableSlots.push(slot);
      return;
    }
    const destination = presetDestinationOf(project, preset);
    const route = presetRouteOf(destination);
    let target: CompanionTarget | null = null;
    if (route?.kind === 'mixloft') {
      target = findReadyMixloftTarget(targets, { targetId: route.targetId });
    } else if (route?.kind === 'midi' && !isMk300(route.deviceProfile) && route.mixoBridgeTargetId !== '') {
      target = findReadyMixloftTarget(targets, { targetId: route.mixoBridgeTargetId, portName: route.portName });
    }
    if (!destination?.enabled || !target) {
      unsupportedSlots.push(slot);
      if (route?.kind === 'midi') fallbackSlots.push(slot);
      else unavailableSlots.push(slot);
      return;
    }
    slots.push({ slot, presetId, targetId: target.id, program: preset.program, ccs: [] });
  });
  const loaded = slots.map((s) => [s.slot, s.presetId, s.targetId, s.program].join(':')).join('|');
  const key = `${bank.id}:${loaded}:unsupported=${unsupportedSlots.join(',')}:unavailable=${unavailableSlots.join(',')}`;
  return { id: bank.id, key, slots, unsupportedSlots, fallbackSlots, unavailableSlots };
}
