// The waveform's visible range and the pointer and wheel arithmetic on it, in the drawing
// space of 1000 × 140 units that is stretched to the element.

import { clamp } from '../../../project';
import type { GridMark } from './timeline';

export const WAVE_WIDTH = 1000;
export const WAVE_HEIGHT = 140;
export const WAVE_CENTRE = 70;
export const WAVE_AMPLITUDE = 62;
export const SNAP_UNITS = 9;
export const BOUNDARY_GAP = 0.02;
const WHEEL_ZOOM = 1.18;
export const BUTTON_ZOOM = 1.6;
export const SCROLL_STEP = 0.72;

export interface WaveView {
  start: number;
  span: number;
}

export function minSpan(durationSec: number): number {
  return Math.max(0.15, durationSec / 3000);
}

export function initialView(durationSec: number): WaveView {
  return { start: 0, span: durationSec > 0 ? durationSec : 1 };
}

export function isZoomed(view: WaveView, durationSec: number): boolean {
  return view.span < durationSec - 0.001;
}

export function xOf(t: number, view: WaveView): number {
  return ((t - view.start) / view.span) * WAVE_WIDTH;
}

export function pointerTime(clientX: number, left: number, width: number, view: WaveView, durationSec: number): number {
  return clamp(view.start + ((clientX - left) / Math.max(1, width)) * view.span, 0, durationSec);
}

/** The nearest grid mark within reach in drawing units, else the time itself. */
export function snapTime(t: number, marks: readonly GridMark[], view: WaveView): number {
  const x = xOf(t, view);
  let best = t;
  let bestDistance = SNAP_UNITS;
  for (const mark of marks) {
    const distance = Math.abs(xOf(mark.sec, view) - x);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = mark.sec;
    }
  }
  return best;
}

/** The block in force at `t`: the last one whose start is not after it. */
export function blockIndexAtTime(starts: readonly number[], t: number): number {
  let index = 0;
  starts.forEach((start, i) => {
    if (start <= t + 0.001) index = i;
  });
  return index;
}

/** Where the boundary at block `index` may go: inside its neighbours with a small gap. */
export function clampBoundary(t: number, starts: readonly number[], index: number, durationSec: number): number {
  const lower = (starts[index - 1] ?? 0) + BOUNDARY_GAP;
  const upper = (starts[index + 1] ?? durationSec) - BOUNDARY_GAP;
  return clamp(t, lower, Math.max(lower, upper));
}

function withStart(start: number, span: number, durationSec: number): WaveView {
  return { start: clamp(start, 0, Math.max(0, durationSec - span)), span };
}

export function panBy(view: WaveView, delta: number, durationSec: number): WaveView {
  return withStart(view.start + delta, view.span, durationSec);
}

/** Zoom by `factor` keeping the time under `anchor` where it is. */
export function zoomAround(view: WaveView, factor: number, anchor: number, durationSec: number): WaveView {
  const span = clamp(view.span * factor, minSpan(durationSec), Math.max(minSpan(durationSec), durationSec));
  return withStart(anchor - ((anchor - view.start) / view.span) * span, span, durationSec);
}

/** The "+" and "−" keys: zoom about the centre of the view. */
export function zoomCentre(view: WaveView, factor: number, durationSec: number): WaveView {
  const centre = view.start + view.span / 2;
  const span = clamp(view.span * factor, minSpan(durationSec), Math.max(minSpan(durationSec), durationSec));
  return withStart(centre - span / 2, span, durationSec);
}

/** The scroll bar: centre the view on a fraction of the song. */
export function centreOn(view: WaveView, fraction: number, durationSec: number): WaveView {
  return withStart(clamp(fraction, 0, 1) * durationSec - view.span / 2, view.span, durationSec);
}

export interface WheelInput {
  deltaX: number;
  deltaY: number;
  /** 0 pixels, 1 lines, 2 pages. */
  deltaMode: number;
  shiftKey: boolean;
}

/** Shift or a sideways wheel pans; an upright wheel zooms about the pointer. */
export function wheelView(view: WaveView, wheel: WheelInput, anchor: number, width: number, durationSec: number): WaveView {
  const { deltaX, deltaY, deltaMode, shiftKey } = wheel;
  if (shiftKey || Math.abs(deltaX) > Math.abs(deltaY)) {
    const raw = shiftKey && Math.abs(deltaY) >= Math.abs(deltaX) ? deltaY : deltaX;
    const unit = deltaMode === 1 ? 16 : deltaMode === 2 ? width : 1;
    return panBy(view, ((raw * unit) / Math.max(1, width)) * view.span, durationSec);
  }
  if (deltaY === 0) return view;
  return zoomAround(view, deltaY > 0 ? WHEEL_ZOOM : 1 / WHEEL_ZOOM, anchor, durationSec);
}

/** Indexes of the peaks that can reach the view, one beyond each side. */
export function visiblePeakRange(count: number, view: WaveView, offsetSec: number, durationSec: number): [number, number] {
  if (count < 2 || !(durationSec > 0)) return [0, -1];
  const lo = Math.floor(((view.start - offsetSec) / durationSec) * count) - 1;
  const hi = Math.ceil(((view.start + view.span - offsetSec) / durationSec) * count) + 1;
  return [clamp(lo, 0, count - 1), clamp(hi, 0, count - 1)];
}
