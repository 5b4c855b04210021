import { describe, expect, test } from 'vitest';
import { block, track } from '../../../project/fixtures';
import {
  blockTimeLeft,
  countInMs,
  currentBlockIndex,
  formatStageTime,
  formatTenths,
  litLight,
  nextSongText,
  progressPercent,
  rateStepDown,
  rateStepUp,
  readLampSize,
  readLyricsSize,
  readOffUnlessOn,
  readOnUnlessOff,
} from './readouts';
import { trackTiming } from '../../../project';

describe('time formats', () => {
  test.each([
    [0, '0:00'],
    [-3, '0:00'],
    [NaN, '0:00'],
    [4.5, '0:05'],
    [59.01, '1:00'],
    [60, '1:00'],
    [605, '10:05'],
  ])('stage time %s reads %s', (seconds, text) => expect(formatStageTime(seconds)).toBe(text));

  test.each([
    [65.34, '1:05.3'],
    [0, '0:00.0'],
    [59.96, '1:00.0'],
    [9.05, '0:09.1'],
  ])('tenths %s reads %s', (seconds, text) => expect(formatTenths(seconds)).toBe(text));
});

describe('the current block and the time left in it', () => {
  const song = track('t', { blocks: [block('a', { bars: 2 }), block('b', { bars: 1 }), block('c', { bars: 1 })] });
  const timing = trackTiming(song); // 4 s, 2 s, 2 s at 120 bpm in 4/4

  test.each([
    [0, 0],
    [3.9995, 1], // within a millisecond of the next start counts as there
    [4.5, 1],
    [100, 2],
  ])('at %s s the block is %s', (position, index) => expect(currentBlockIndex(timing.starts, position)).toBe(index));

  test('time left runs at the playback rate and never counts before the block start', () => {
    expect(blockTimeLeft(song, timing, 1, 4.5, 1)).toBeCloseTo(1.5);
    expect(blockTimeLeft(song, timing, 1, 4.5, 0.5)).toBeCloseTo(3);
    expect(blockTimeLeft(song, timing, 1, 3, 1)).toBeCloseTo(2);
  });

  test('progress is clamped and zero for an empty song', () => {
    expect(progressPercent(5, 10)).toBe(50);
    expect(progressPercent(12, 10)).toBe(100);
    expect(progressPercent(3, 0)).toBe(0);
  });
});

describe('metronome lights follow the click', () => {
  test.each([
    ['4/4 at 120: a light per quarter', { bpm: 120, sig: [4, 4] as [number, number] }, 1.6, false, 3],
    ['6/8 at 60 counts eighths', { bpm: 60, sig: [6, 8] as [number, number] }, 2.6, false, 5],
    ['2/2 at 120 counts halves', { bpm: 120, sig: [2, 2] as [number, number] }, 0.9, false, 0],
    ['2/2 at 120, the second half', { bpm: 120, sig: [2, 2] as [number, number] }, 1.1, false, 1],
    ['the count-in counts quarters whatever the signature', { bpm: 60, sig: [6, 8] as [number, number] }, 2.6, true, 2],
    ['1/4 shows the downbeat only', { bpm: 120, sig: [1, 4] as [number, number] }, 7.3, false, 0],
    ['wraps over the bar', { bpm: 120, sig: [3, 4] as [number, number] }, 1.6, false, 0],
  ])('%s', (_name, b, since, countingIn, lit) => expect(litLight(b, since, countingIn)).toBe(lit));
});

describe('count-in length', () => {
  test('3 clicks of a 3/4 song at 90 bpm last 2 s, 4 s at half speed', () => {
    const song = track('t', { precount: true, precountClicks: 3, blocks: [block('a', { bpm: 90, sig: [3, 4] })] });
    expect(countInMs(song, 1)).toBeCloseTo(2000);
    expect(countInMs(song, 0.5)).toBeCloseTo(4000);
  });

  test('clicks default to the first bar and are kept to 1..16', () => {
    const bpm60 = (extra = {}) => track('t', { blocks: [block('a', { bpm: 60, sig: [7, 8] })], ...extra });
    expect(countInMs(bpm60(), 1)).toBeCloseTo(7000);
    expect(countInMs(bpm60({ precountClicks: 40 }), 1)).toBeCloseTo(16000);
    expect(countInMs(bpm60({ precountClicks: 0 }), 1)).toBeCloseTo(1000);
  });
});

describe('next song line', () => {
  const texts = { nextTrack: 'След. трек', endOfSet: 'конец сета', intermission: 'Перерыв', secondsShort: 'сек' };
  test.each([
    ['a break when the set advances', 12.4, true, 'След. трек: Second — перерыв 12 сек'],
    ['no break when advancing by hand', 12, false, 'След. трек: Second'],
    ['a break is capped at ten minutes', 9999, true, 'След. трек: Second — перерыв 600 сек'],
    ['no break of zero', 0, true, 'След. трек: Second'],
  ])('%s', (_name, pause, auto, text) => {
    expect(nextSongText(texts, track('a', { breakAfterSec: pause }), track('b', { title: 'Second' }), auto)).toBe(text);
  });
  test('after the last song', () => expect(nextSongText(texts, track('a'), undefined, true)).toBe('конец сета'));
});

describe('speed steps', () => {
  test.each([
    [0.5, null, 0.55],
    [1.22, 1.17, 1.25],
    [1.25, 1.2, null],
    [0.52, 0.5, 0.57],
  ])('from %s: -5 gives %s, +5 gives %s', (rate, down, up) => {
    expect(rateStepDown(rate)).toBe(down);
    expect(rateStepUp(rate)).toBe(up);
  });
});

describe('stored switches', () => {
  test.each([
    [null, 22, 28],
    ['7', 14, 18],
    ['abc', 22, 28],
    ['0', 14, 28],
    ['33.6', 34, 34],
    ['100', 70, 42],
    ['', 22, 28],
  ])('%j: light %s px, text %s px', (text, lamp, lyrics) => {
    expect(readLampSize(text)).toBe(lamp);
    expect(readLyricsSize(text)).toBe(lyrics);
  });

  test('the metronome is on unless "off"; practice off unless "on"', () => {
    expect([null, 'on', 'x', 'off'].map(readOnUnlessOff)).toEqual([true, true, true, false]);
    expect([null, 'on', 'x', 'off'].map(readOffUnlessOn)).toEqual([false, true, false, false]);
  });
});
