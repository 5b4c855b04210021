// The stage's manual pedalboard for a song in pedalboard mode: banks of four slots, or the
// classic flat list of presets, and the chosen preset's modification switches.

import { projectBanks, type PedalboardBank, type Project, type Track } from '../../../project';

export interface BoardChoice {
  bankIndex: number;
  presetId: string | null;
  /** Modification switches by effect id. */
  mods: Readonly<Record<string, boolean>>;
}

export const SLOT_LETTERS = ['A', 'B', 'C', 'D'] as const;

export function stepIndex(index: number, step: number, count: number): number {
  return count <= 0 ? 0 : (index + step + count) % count;
}

export function bankIndexOf(banks: readonly PedalboardBank[], id: string | undefined): number {
  const i = banks.findIndex((bank) => bank.id === id);
  return i < 0 ? 0 : i;
}

export const isClassic = (project: Project) => project.pedalboardMode === 'classic';

/** The classic stations: the pad's presets that exist, each once. */
export function padPresets(project: Project): string[] {
  const known = new Set(project.presets.map((p) => p.id));
  return [...new Set(project.pad ?? [])].filter((id) => known.has(id));
}

/** Where a song's manual board starts: its start bank and its first block's preset, switches off. */
export function boardStart(project: Project, track: Track): BoardChoice {
  return {
    bankIndex: bankIndexOf(projectBanks(project), track.pedalboardStartBankId),
    presetId: track.blocks[0]?.presetId ?? null,
    mods: {},
  };
}

/** The first preset of a bank that exists. */
export function firstBankPreset(project: Project, bank: PedalboardBank | undefined): string | null {
  const known = new Set(project.presets.map((p) => p.id));
  return bank?.presetIds.slice(0, 4).find((id): id is string => id !== null && known.has(id)) ?? null;
}
