import { describe, expect, test } from 'vitest';
import {
  blockIndexAtTime,
  centreOn,
  clampBoundary,
  initialView,
  minSpan,
  pointerTime,
  snapTime,
  visiblePeakRange,
  wheelView,
  zoomCentre,
  type WaveView,
} from './waveView';

const wheel = (deltaY: number, extra: Partial<{ deltaX: number; deltaMode: number; shiftKey: boolean }> = {}) => ({
  deltaX: 0,
  deltaY,
  deltaMode: 0,
  shiftKey: false,
  ...extra,
});

describe('zoom and pan', () => {
  test('wheel zoom in never makes the span shorter than max(0.15 s, duration / 3000)', () => {
    for (const duration of [10, 600, 3600]) {
      let view = initialView(duration);
      for (let i = 0; i < 200; i++) view = wheelView(view, wheel(-100), duration / 3, 1000, duration);
      expect(view.span).toBeCloseTo(minSpan(duration), 9);
      expect(view.start).toBeGreaterThanOrEqual(0);
      expect(view.start + view.span).toBeLessThanOrEqual(duration + 1e-9);
    }
  });

  test('zooming keeps the time under the pointer in place and never beyond the song', () => {
    const view = wheelView({ start: 0, span: 100 }, wheel(-1), 50, 1000, 100);
    expect(view.span).toBeCloseTo(100 / 1.18, 9);
    expect(view.start + ((50 - view.start) / view.span) * view.span).toBeCloseTo(50, 9);
    expect((50 - view.start) / view.span).toBeCloseTo(0.5, 9);
    expect(wheelView({ start: 0, span: 90 }, wheel(1), 0, 1000, 100)).toEqual({ start: 0, span: 100 });
  });

  test.each([
    ['shift with a vertical wheel pans by it', wheel(100, { shiftKey: true }), 1],
    ['a sideways wheel pans', wheel(10, { deltaX: 100 }), 1],
    ['line units count 16 pixels', wheel(0, { deltaX: 10, deltaMode: 1 }), 1.6],
    ['page units count the width', wheel(0, { deltaX: 1, deltaMode: 2 }), 10],
    ['a pan stops at the song end', wheel(0, { deltaX: 100000 }), 90],
  ])('%s', (_name, input, start) => {
    const view: WaveView = { start: 0, span: 10 };
    const out = wheelView(view, input, 5, 1000, 100);
    expect(out.span).toBe(10);
    expect(out.start).toBeCloseTo(start, 9);
  });

  test('buttons zoom about the centre, the bar centres on its point', () => {
    const view = zoomCentre({ start: 20, span: 40 }, 1 / 1.6, 100);
    expect(view.span).toBeCloseTo(25, 9);
    expect(view.start).toBeCloseTo(27.5, 9);
    expect(zoomCentre({ start: 0, span: 80 }, 1.6, 100)).toEqual({ start: 0, span: 100 });
    expect(centreOn({ start: 0, span: 20 }, 0.5, 100)).toEqual({ start: 40, span: 20 });
    expect(centreOn({ start: 0, span: 20 }, 0.99, 100)).toEqual({ start: 80, span: 20 });
  });
});

describe('pointer', () => {
  test('pointer position maps into the view and the song', () => {
    const view = { start: 10, span: 20 };
    expect(pointerTime(150, 100, 200, view, 60)).toBe(15);
    expect(pointerTime(0, 100, 200, { start: 0, span: 20 }, 60)).toBe(0);
  });

  test('snap takes the nearest mark closer than 9 drawing units', () => {
    const marks = [
      { sec: 1, bar: true },
      { sec: 1.5, bar: false },
    ];
    const view = { start: 0, span: 10 }; // 100 units a second
    expect(snapTime(1.08, marks, view)).toBe(1);
    expect(snapTime(1.1, marks, view)).toBe(1.1);
    expect(snapTime(1.3, marks, view)).toBe(1.3);
  });

  test('a boundary keeps 0.02 s from its neighbours', () => {
    const starts = [0, 20, 40];
    expect(clampBoundary(0, starts, 1, 60)).toBe(0.02);
    expect(clampBoundary(45, starts, 1, 60)).toBe(39.98);
    expect(clampBoundary(70, starts, 2, 60)).toBe(59.98);
  });

  test('the block in force is the last one starting at or before the time', () => {
    expect(blockIndexAtTime([0, 20, 20.001], 19.5)).toBe(0);
    expect(blockIndexAtTime([0, 20, 20.001], 20)).toBe(2);
    expect(blockIndexAtTime([0, 20, 40], 59)).toBe(2);
  });

  test('only peaks that can reach the view are drawn', () => {
    expect(visiblePeakRange(900, { start: 0, span: 600 }, 0, 600)).toEqual([0, 899]);
    expect(visiblePeakRange(900, { start: 300, span: 60 }, 0, 600)).toEqual([449, 541]);
    expect(visiblePeakRange(900, { start: 300, span: 60 }, 1, 600)).toEqual([447, 540]);
    expect(visiblePeakRange(1, { start: 0, span: 1 }, 0, 1)).toEqual([0, -1]);
  });
});
