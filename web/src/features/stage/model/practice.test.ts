import { describe, expect, test } from 'vitest';
import { barStep, moveA, moveB, pairTimes, pointerSeconds, practiceRange, readPracticePoints, stepByKey } from './practice';

describe('stored practice points', () => {
  test.each([
    ['clamped to the song', '{"a": -3, "b": 900, "marker": 4}', { marker: 4, a: 0, b: 200 }],
    ['non-numbers become null', '{"a": "1", "b": null}', { marker: null, a: null, b: null }],
    ['unreadable text is no points', '{"a": 1', { marker: null, a: null, b: null }],
    ['not an object is no points', '[1, 2]', { marker: null, a: null, b: null }],
  ])('%s', (_name, text, points) => expect(readPracticePoints(text, 200)).toEqual(points));
});

describe('a range', () => {
  test.each([
    [
      { a: 10, b: 20 },
      { start: 10, end: 20 },
    ],
    [
      { a: 10, b: 10.1 },
      { start: 10, end: 10.1 },
    ],
    [{ a: 10, b: 10.05 }, null],
    [{ a: 20, b: 10 }, null],
    [{ a: 10, b: null }, null],
  ])('%j gives %j', (points, range) => expect(practiceRange(points)).toEqual(range));

  test('two clicks at one spot keep only A; apart they order themselves', () => {
    expect(pairTimes(12.3, 12.3)).toEqual({ a: 12.3, b: null });
    expect(pairTimes(30, 12)).toEqual({ a: 12, b: 30 });
  });

  test('moving a point keeps a tenth of a second between them and stays in the song', () => {
    expect(moveB(stepByKey('Home', 50, 200)!, 40, 200)).toBeCloseTo(40.1);
    expect(moveB(500, 40, 200)).toBe(200);
    expect(moveA(95, 90, 200)).toBeCloseTo(89.9);
    expect(moveA(-4, null, 200)).toBe(0);
    expect(moveA(250, null, 200)).toBe(200);
  });
});

describe('pointer and keys', () => {
  test.each([
    [150, 100, 400, 200, 25],
    [90, 100, 400, 200, 0],
    [600, 100, 400, 200, 200],
    [150, 100, 0, 200, 0],
    [101, 100, 400, 33, 0.1],
  ])('x %s on a lane at %s wide %s over %s s is %s s', (x, left, width, duration, seconds) => {
    expect(pointerSeconds(x, left, width, duration)).toBe(seconds);
  });

  test.each([
    ['ArrowLeft', 10, 9],
    ['ArrowUp', 10, 11],
    ['PageDown', 3, 0],
    ['PageUp', 98, 100],
    ['Home', 50, 0],
    ['End', 50, 100],
    ['Enter', 50, null],
  ])('%s from %s goes to %s', (key, value, result) => expect(stepByKey(key, value, 100)).toBe(result));
});

describe('barStep', () => {
  test.each([
    ['ArrowRight', false, 11],
    ['Home', false, 0],
    ['Enter', false, null],
    // While the song loads, an arrow on the focused bar must not fall through to the stage's next-song key.
    ['ArrowRight', true, 'hold'],
    ['ArrowLeft', true, 'hold'],
    ['End', true, 'hold'],
    ['Enter', true, null],
  ] as const)('%s with seeking disabled %s gives %s', (key, disabled, result) =>
    expect(barStep(key, disabled, 10, 100)).toBe(result),
  );
});
