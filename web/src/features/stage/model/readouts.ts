// What the stage screen reads out: times, the current block, the metronome lights, the next
// song and the stored switches. Pure, so the screen and the tests share one rule each.

import { blockDuration, clamp, isFiniteNumber, type Block, type Track } from '../../../project';
import type { TrackTiming } from '../../../project';

/** Seconds rounded up, m:ss; anything below zero reads 0:00. */
export function formatStageTime(seconds: number): string {
  const whole = isFiniteNumber(seconds) && seconds > 0 ? Math.ceil(seconds - 1e-9) : 0;
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

/** Seconds to tenths, m:ss.s. */
export function formatTenths(seconds: number): string {
  const tenths = Math.round((isFiniteNumber(seconds) && seconds > 0 ? seconds : 0) * 10);
  const minutes = Math.floor(tenths / 600);
  const rest = (tenths - minutes * 600) / 10;
  return `${minutes}:${rest.toFixed(1).padStart(4, '0')}`;
}

/** The last block starting at or before the position (block 0 when none does). */
export function currentBlockIndex(starts: readonly number[], position: number): number {
  let index = 0;
  starts.forEach((start, i) => {
    if (start <= position + 0.001) index = i;
  });
  return index;
}

/** Wall-clock seconds left in the block at the playback rate. */
export function blockTimeLeft(track: Track, timing: TrackTiming, index: number, position: number, rate: number): number {
  const block = track.blocks[index];
  if (!block) return 0;
  const start = timing.starts[index] ?? 0;
  const duration = timing.durations[index] ?? blockDuration(block);
  return (duration - Math.max(0, position - start)) / rate;
}

export function isLastBlock(track: Track, index: number): boolean {
  return index >= track.blocks.length - 1;
}

export function progressPercent(position: number, duration: number): number {
  return duration > 0 ? clamp((position / duration) * 100, 0, 100) : 0;
}

export function breakSeconds(track: Pick<Track, 'breakAfterSec'>): number {
  return isFiniteNumber(track.breakAfterSec) ? clamp(Math.round(track.breakAfterSec), 0, 600) : 0;
}

/** Count-in clicks: the stored count rounded to 1..16, else the first bar's beats up to 16. */
export function countInClicks(track: Track): number {
  if (isFiniteNumber(track.precountClicks)) return clamp(Math.round(track.precountClicks), 1, 16);
  return clamp(track.blocks[0]?.sig[0] ?? 4, 1, 16);
}

/** How long the count-in runs, ms; the click counts quarter notes at the block's tempo. */
export function countInMs(track: Track, rate: number): number {
  const bpm = Math.max(1, track.blocks[0]?.bpm ?? 120);
  return (((countInClicks(track) * 60) / bpm) * 1000) / rate;
}

/**
 * The lit metronome light. It follows the click: the click sounds on the signature's note value
 * (so in 6/8 a light per eighth), except in the count-in, which clicks quarters.
 */
export function litLight(block: Pick<Block, 'bpm' | 'sig'>, sinceBlockStart: number, countingIn: boolean): number {
  const lights = Math.max(1, block.sig[0]);
  const perMinute = countingIn ? block.bpm : (block.bpm * block.sig[1]) / 4;
  const period = 60 / Math.max(1, perMinute);
  const beat = Math.floor(Math.max(0, sinceBlockStart) / period + 1e-9);
  return beat % lights;
}

export function tempoText(block: Pick<Block, 'bpm'>, rate: number): string {
  return `${Math.round(block.bpm * rate)} BPM`;
}

export interface NextSongTexts {
  nextTrack: string;
  endOfSet: string;
  intermission: string;
  secondsShort: string;
}

/** "Next: title", with the break before it when the set advances by itself. */
export function nextSongText(texts: NextSongTexts, current: Track, next: Track | undefined, autoAdvance: boolean): string {
  if (!next) return texts.endOfSet;
  const pause = breakSeconds(current);
  const tail = autoAdvance && pause > 0 ? ` — ${texts.intermission.toLowerCase()} ${pause} ${texts.secondsShort}` : '';
  return `${texts.nextTrack}: ${next.title}${tail}`;
}

export const RATE_PRESETS = [0.5, 0.6, 0.75, 0.85, 1, 1.1, 1.25] as const;

export function clampRate(rate: number): number {
  return clamp(Math.round(rate * 100) / 100, 0.5, 1.25);
}

export function rateStepDown(rate: number): number | null {
  return rate <= 0.5 ? null : Math.max(0.5, Math.round((rate - 0.05) * 100) / 100);
}

export function rateStepUp(rate: number): number | null {
  return rate >= 1.25 ? null : Math.min(1.25, Math.round((rate + 0.05) * 100) / 100);
}

// ---------------------------------------------------------------- stored switches

/** On unless stored "off". */
export const readOnUnlessOff = (text: string | null) => text !== 'off';
/** Off unless stored "on". */
export const readOffUnlessOn = (text: string | null) => text === 'on';
export const onOffText = (on: boolean) => (on ? 'on' : 'off');

const storedNumber = (text: string | null) => (text === null || text.trim() === '' ? NaN : Number(text));

export function readLampSize(text: string | null): number {
  const n = storedNumber(text);
  return isFiniteNumber(n) ? clamp(Math.round(n), 14, 70) : 22;
}

export function readLyricsSize(text: string | null): number {
  const n = storedNumber(text);
  return isFiniteNumber(n) && n !== 0 ? clamp(Math.round(n), 18, 42) : 28;
}

export const STAGE_KEYS = {
  metro: 'tennowick-performance-metro-v1',
  practice: 'tennowick-performance-practice-v1',
  lampSize: 'tennowick-performance-metro-lamp-size-v1',
  lyricsSize: 'tennowick-performance-lyrics-size-v1',
  trackNotes: 'tennowick-performance-track-notes-v1',
} as const;
