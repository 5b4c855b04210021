// What the engine is told about a song's stems: audibility (enable, solo, block mutes), the
// output each one goes to, and the backing level.

import type { AudioStemInput, AudioStemStateInput } from '../../../lib/core';
import { isFiniteNumber, type AudioStem, type Block, type Track } from '../../../project';

export const ALL_OUTPUTS = '*';

export interface OutputRef {
  id: string;
}

export function stemAudible(stem: AudioStem, stems: readonly AudioStem[]): boolean {
  return stem.enabled && (!!stem.solo || !stems.some((s) => s.solo));
}

export function stemAudibleInBlock(stem: AudioStem, block: Block | undefined, stems: readonly AudioStem[]): boolean {
  return stemAudible(stem, stems) && !(block?.mutedStemIds ?? []).includes(stem.id);
}

/** An output that is no longer configured falls back to the first one ("*" when there is none). */
export function resolveStemOutput(stem: Pick<AudioStem, 'outputId'>, outputs: readonly OutputRef[]): string {
  const id = stem.outputId;
  if (id === ALL_OUTPUTS) return ALL_OUTPUTS;
  if (id !== undefined && outputs.some((o) => o.id === id)) return id;
  return outputs[0]?.id ?? ALL_OUTPUTS;
}

export function clampBackingVolume(value: unknown): number {
  return isFiniteNumber(value) ? Math.min(1.5, Math.max(0, value)) : 1;
}

const volumeOf = (stem: AudioStem) => (isFiniteNumber(stem.volume) ? stem.volume : 1);
const offsetOf = (stem: AudioStem) => (isFiniteNumber(stem.offsetMs) ? stem.offsetMs : 0);

/** The state of one stem inside a block (or, without a block, song-wide). */
export function stemStateIn(
  stem: AudioStem,
  block: Block | undefined,
  stems: readonly AudioStem[],
  outputs: readonly OutputRef[],
): AudioStemStateInput {
  return {
    id: stem.id,
    enabled: stemAudibleInBlock(stem, block, stems),
    volume: volumeOf(stem),
    offsetMs: offsetOf(stem),
    outputId: resolveStemOutput(stem, outputs),
  };
}

export function blockStemStates(track: Track, block: Block | undefined, outputs: readonly OutputRef[]): AudioStemStateInput[] {
  const stems = track.audioStems ?? [];
  return stems.map((stem) => stemStateIn(stem, block, stems, outputs));
}

/** The stems as a load sends them, one path per stem in stem order. */
export function stemLoadInputs(track: Track, paths: readonly string[], outputs: readonly OutputRef[]): AudioStemInput[] {
  const stems = track.audioStems ?? [];
  return stems.map((stem, i) => ({
    id: stem.id,
    path: paths[i],
    enabled: stemAudible(stem, stems),
    volume: volumeOf(stem),
    offsetMs: offsetOf(stem),
    outputId: resolveStemOutput(stem, outputs),
  }));
}

export function hasStems(track: Pick<Track, 'hasBacking' | 'audioStems'>): boolean {
  return track.hasBacking && (track.audioStems?.length ?? 0) > 0;
}

export type StemUpdate =
  { kind: 'none' } | { kind: 'all'; stems: AudioStemStateInput[] } | { kind: 'each'; stems: AudioStemStateInput[] };

/** What an edit changed for the engine: the whole stem set, or only some stems' level, shift or output. */
export function stemUpdate(before: readonly AudioStemStateInput[], after: AudioStemStateInput[]): StemUpdate {
  if (before.length !== after.length || before.some((s, i) => s.id !== after[i].id || s.enabled !== after[i].enabled))
    return { kind: 'all', stems: after };
  const changed = after.filter(
    (s, i) => s.volume !== before[i].volume || s.offsetMs !== before[i].offsetMs || s.outputId !== before[i].outputId,
  );
  return changed.length > 0 ? { kind: 'each', stems: changed } : { kind: 'none' };
}
