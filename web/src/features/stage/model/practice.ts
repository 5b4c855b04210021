// The A–B practice range of a song: its stored points, the range they form, how pointer and
// keys move them.

import { clamp, isFiniteNumber, isPlainObject } from '../../../project';

export interface PracticePoints {
  marker: unknown;
  a: number | null;
  b: number | null;
}

export interface PracticeRange {
  start: number;
  end: number;
}

export const PRACTICE_KEY_PREFIX = 'gigwarden:practice:';
/** Two points closer than this are not a range (pointer times are rounded to 0.1 s). */
export const MIN_RANGE = 0.099999999;

export const NO_POINTS: PracticePoints = { marker: null, a: null, b: null };

const point = (value: unknown, duration: number) => (isFiniteNumber(value) ? clamp(value, 0, Math.max(0, duration)) : null);

export function normalizePracticePoints(value: unknown, duration: number): PracticePoints {
  if (!isPlainObject(value)) return NO_POINTS;
  return { marker: value.marker ?? null, a: point(value.a, duration), b: point(value.b, duration) };
}

export function readPracticePoints(text: string | null, duration: number): PracticePoints {
  if (text === null) return NO_POINTS;
  try {
    return normalizePracticePoints(JSON.parse(text), duration);
  } catch {
    return NO_POINTS;
  }
}

export function practiceRange(points: Pick<PracticePoints, 'a' | 'b'>): PracticeRange | null {
  const { a, b } = points;
  return a !== null && b !== null && b - a >= MIN_RANGE ? { start: a, end: b } : null;
}

/** Two times as points: ordered when far enough apart, else only A. */
export function pairTimes(p: number, q: number): { a: number; b: number | null } {
  return Math.abs(p - q) >= MIN_RANGE ? { a: Math.min(p, q), b: Math.max(p, q) } : { a: p, b: null };
}

export function moveA(t: number, b: number | null, duration: number): number {
  return Math.max(0, Math.min(b === null ? duration : b - 0.1, t));
}

export function moveB(t: number, a: number | null, duration: number): number {
  return Math.min(duration, Math.max((a ?? 0) + 0.1, t));
}

/** Lane x to seconds, rounded to tenths. */
export function pointerSeconds(x: number, left: number, width: number, duration: number): number {
  const fraction = width > 0 && duration > 0 ? clamp((x - left) / width, 0, 1) : 0;
  return Math.min(duration, Math.round(fraction * duration * 10) / 10);
}

/** Slider keys: arrows ±1 s, Page keys ±5 s, Home and End; null for any other key. */
export function stepByKey(key: string, value: number, max: number): number | null {
  const steps: Record<string, number> = { ArrowLeft: -1, ArrowDown: -1, ArrowRight: 1, ArrowUp: 1, PageDown: -5, PageUp: 5 };
  if (key === 'Home') return 0;
  if (key === 'End') return Math.max(0, max);
  const step = steps[key];
  return step === undefined ? null : clamp(value + step, 0, Math.max(0, max));
}

/**
 * A key on the progress bar: the place to seek to, 'hold' for a seek key while seeking waits (a song loading, a
 * count-in, a break), which the bar still keeps from the stage's song keys, or null for any other key.
 */
export function barStep(key: string, seekDisabled: boolean, value: number, max: number): number | 'hold' | null {
  const to = stepByKey(key, value, max);
  return to !== null && seekDisabled ? 'hold' : to;
}

export function percentOf(seconds: number, duration: number): number {
  return duration > 0 ? clamp((seconds / duration) * 100, 0, 100) : 0;
}
