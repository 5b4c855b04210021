// The editor's arithmetic of time: the beat grid, offsets in beats and bars, tap tempo, the
// precise block panel's steps and the time readouts. Free of the page so it can be tested alone.

import { clamp, type Block } from '../../../project';

export type Signature = readonly [number, number];

// ---------------------------------------------------------------- beat grid

export interface GridMark {
  sec: number;
  bar: boolean;
}

/**
 * A mark on every beat of each block, from the block's start up to the next start (or the end of
 * the song); every numerator-th mark of a block is a bar line. `starts` are the song timing's.
 */
export function beatGrid(
  blocks: readonly Pick<Block, 'bpm' | 'sig'>[],
  starts: readonly number[],
  durationSec: number,
): GridMark[] {
  const marks: GridMark[] = [];
  blocks.forEach((block, i) => {
    const from = starts[i] ?? 0;
    const to = starts[i + 1] ?? durationSec;
    const step = (60 / block.bpm) * (4 / block.sig[1]);
    if (!(step > 0) || !Number.isFinite(step)) return;
    const beats = Math.max(1, block.sig[0]);
    for (let k = 0; from + k * step < to - 0.0001; k++) marks.push({ sec: from + k * step, bar: k % beats === 0 });
  });
  return marks;
}

// ---------------------------------------------------------------- offsets

export type OffsetUnit = 'ms' | 'beats' | 'bars';

export const STEM_OFFSET_LIMIT_MS = 300000;

export function beatLengthMs(bpm: number, sig: Signature): number {
  return (60000 / Math.max(1, bpm)) * (4 / Math.max(1, sig[1]));
}

export function barLengthMs(bpm: number, sig: Signature): number {
  return beatLengthMs(bpm, sig) * Math.max(1, sig[0]);
}

function unitLengthMs(unit: Exclude<OffsetUnit, 'ms'>, bpm: number, sig: Signature): number {
  return unit === 'beats' ? beatLengthMs(bpm, sig) : barLengthMs(bpm, sig);
}

/** Milliseconds in the given unit, unrounded. */
export function msToUnit(ms: number, unit: OffsetUnit, bpm: number, sig: Signature): number {
  return unit === 'ms' ? ms : ms / unitLengthMs(unit, bpm, sig);
}

export function unitToMs(value: number, unit: OffsetUnit, bpm: number, sig: Signature): number {
  return Math.round(unit === 'ms' ? value : value * unitLengthMs(unit, bpm, sig));
}

/** Values a hair off a quarter (a millisecond's rounding) read as that quarter. */
export function snapQuarter(value: number): number {
  const quarter = Math.round(value * 4) / 4;
  return Math.abs(value - quarter) < 0.0015 ? quarter : value;
}

export function unitText(value: number): string {
  return Math.abs(snapQuarter(value)).toFixed(3);
}

/** "+", "−" (U+2212) or nothing before the snapped value. */
export function signedUnitText(value: number): string {
  const snapped = snapQuarter(value);
  const text = unitText(snapped);
  if (Number(text) === 0) return text;
  return (snapped > 0 ? '+' : '\u2212') + text;
}

export function clampStemOffset(ms: number): number {
  return clamp(Math.round(Number.isFinite(ms) ? ms : 0), -STEM_OFFSET_LIMIT_MS, STEM_OFFSET_LIMIT_MS);
}

/** One stepper press: into the unit, add the step, back to whole milliseconds. */
export function stepOffset(ms: number, unit: OffsetUnit, step: number, bpm: number, sig: Signature): number {
  return clampStemOffset(unitToMs(msToUnit(ms, unit, bpm, sig) + step, unit, bpm, sig));
}

/** Beat and bar lengths on screen: finer below 100 and 1000 ms. */
export function lengthMsText(ms: number): string {
  return ms.toFixed(ms < 100 ? 2 : ms < 1000 ? 1 : 0);
}

// ---------------------------------------------------------------- tap tempo

export const TAP_RESET_MS = 2500;
const TAP_KEEP = 9;
const BPM_MIN = 30;
const BPM_MAX = 300;
const TAP_MIN_GAP_MS = 60000 / BPM_MAX;

export function clampBpm(bpm: number): number {
  return clamp(bpm, BPM_MIN, BPM_MAX);
}

export interface TapResult {
  taps: number[];
  /** The tempo to apply, when the tap gave one. */
  bpm: number | null;
}

/** One tap at `t` ms on a monotonic clock. */
export function tapTempo(taps: readonly number[], t: number): TapResult {
  const last = taps[taps.length - 1];
  if (last === undefined || t <= last || t - last > TAP_RESET_MS) return { taps: [t], bpm: null };
  if (t - last < TAP_MIN_GAP_MS) return { taps: taps.slice(), bpm: null };
  const kept = [...taps, t].slice(-TAP_KEEP);
  const mean = (kept[kept.length - 1] - kept[0]) / (kept.length - 1);
  return { taps: kept, bpm: clampBpm(Math.round(60000 / mean)) };
}

// ---------------------------------------------------------------- precise block panel

export const PRECISE_MIN_LENGTH = 0.05;

/** A millisecond button: the value moved and kept to whole milliseconds. */
export function stepSeconds(value: number, stepMs: number): number {
  return Math.round((value + stepMs / 1000) * 1000) / 1000;
}

export function clampBlockStart(value: number, lowest: number, end: number): number {
  return clamp(value, lowest, end - PRECISE_MIN_LENGTH);
}

export function clampBlockEnd(value: number, start: number, highest: number): number {
  return clamp(value, start + PRECISE_MIN_LENGTH, highest);
}

export function measuredBars(startSec: number, endSec: number, bpm: number, sig: Signature): number {
  return (endSec - startSec) / Math.max(0.001, barLengthMs(bpm, sig) / 1000);
}

export function measuredBarsText(bars: number): string {
  return bars.toFixed(bars >= 10 ? 1 : 2);
}

// ---------------------------------------------------------------- readouts

/** m:ss with the given number of decimals on the seconds. */
export function clockText(seconds: number, decimals: 1 | 2): string {
  const s = Math.max(0, Number.isFinite(seconds) ? seconds : 0);
  const scale = 10 ** decimals;
  const whole = Math.round(s * scale) / scale;
  const minutes = Math.floor(whole / 60);
  const rest = (whole - minutes * 60).toFixed(decimals).padStart(decimals + 3, '0');
  return `${minutes}:${rest}`;
}
