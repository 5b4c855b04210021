import type { Track } from '../../../project';

export function trackBpmText(track: Track): string {
  if (track.blocks.length === 0) return '—';
  const bpms = track.blocks.map((b) => b.bpm);
  const min = Math.min(...bpms);
  const max = Math.max(...bpms);
  return min === max ? String(min) : `${min}–${max}`;
}

export function trackSignature(track: Track): string {
  const sig = track.defaultSig ?? track.blocks[0]?.sig ?? [4, 4];
  return `${sig[0]}/${sig[1]}`;
}
