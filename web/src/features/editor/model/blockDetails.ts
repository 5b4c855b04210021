// What the block details panel says about a block: why a stem is silent in it, and which of its
// modifications belong to its preset.

import { getOwn, groupTargetId, type AudioStem, type Block, type Effect, type Project } from '../../../project';

export type StemSilence = 'mutedGlobally' | 'mutedBySolo' | 'mutedInBlock';

/** Why the stem does not play in the block; null when it plays. The mixer's reasons come first. */
export function stemSilenceInBlock(stem: AudioStem, block: Block, stems: readonly AudioStem[]): StemSilence | null {
  if (!stem.enabled) return 'mutedGlobally';
  if (!stem.solo && stems.some((s) => s.solo)) return 'mutedBySolo';
  if ((block.mutedStemIds ?? []).includes(stem.id)) return 'mutedInBlock';
  return null;
}

export interface BlockMod {
  effect: Effect;
  on: boolean;
}

/** The block's modifications that go where its preset goes, in the library's order. */
export function blockModsForPreset(project: Project, block: Block): BlockMod[] {
  const preset = block.presetId === null ? undefined : project.presets.find((p) => p.id === block.presetId);
  if (!preset) return [];
  const destination = groupTargetId(project.presetGroups, preset.group);
  if (destination === undefined) return [];
  const out: BlockMod[] = [];
  for (const effect of project.effects) {
    const on = getOwn(block.overrides, effect.id);
    if (on !== undefined && groupTargetId(project.effectGroups, effect.group) === destination) out.push({ effect, on });
  }
  return out;
}
