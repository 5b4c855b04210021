import { describe, expect, test } from 'vitest';
import { popoverShift } from './popoverBounds';

describe('popover bounds', () => {
  // Editor from 300 to 1000 px in a 1024 px window, margin 8.
  test.each([
    ['fits: stays', { left: 400, right: 700 }, 0],
    ['past the editor’s right side: moves left to 992', { left: 800, right: 1100 }, -108],
    ['exactly at the margin: stays', { left: 692, right: 992 }, 0],
    ['left of the editor: moves right to 308', { left: 250, right: 500 }, 58],
    ['wider than the room: the left edge wins', { left: 200, right: 1000 }, 108],
  ])('%s', (_name, popover, shift) => {
    expect(popoverShift(popover, { left: 300, right: 1000 }, 1024)).toBe(shift);
  });

  test('the window is a bound too: an editor wider than the window still leaves 8 px', () => {
    expect(popoverShift({ left: 900, right: 1200 }, { left: 0, right: 1400 }, 1024)).toBe(-184);
    expect(popoverShift({ left: -40, right: 200 }, { left: -100, right: 900 }, 1024)).toBe(48);
  });
});
