import { describe, expect, test } from 'vitest';
import {
  barLengthMs,
  beatGrid,
  beatLengthMs,
  clampBlockEnd,
  clampBlockStart,
  clockText,
  lengthMsText,
  measuredBars,
  measuredBarsText,
  msToUnit,
  signedUnitText,
  stepOffset,
  stepSeconds,
  tapTempo,
  unitText,
  type Signature,
} from './timeline';

const block = (bpm: number, sig: Signature) => ({ bpm, sig: [sig[0], sig[1]] as [number, number] });

describe('beat grid', () => {
  test('marks every beat of each block up to the next start, bars on every numerator-th', () => {
    // 120 bpm 4/4 from 0 to 2.6 s, then 60 bpm 3/4 up to the song's end at 5.6 s.
    const marks = beatGrid([block(120, [4, 4]), block(60, [3, 4])], [0, 2.6], 5.6);
    expect(marks.map((m) => [Number(m.sec.toFixed(3)), m.bar])).toEqual([
      [0, true],
      [0.5, false],
      [1, false],
      [1.5, false],
      [2, true],
      [2.5, false],
      [2.6, true],
      [3.6, false],
      [4.6, false],
    ]);
  });

  test('eighth-note meters step in eighths; a mark on the next start belongs to the next block', () => {
    const marks = beatGrid([block(120, [6, 8]), block(120, [6, 8])], [0, 1.5], 1.75);
    expect(marks.map((m) => m.sec)).toEqual([0, 0.25, 0.5, 0.75, 1, 1.25, 1.5]);
    expect(marks.filter((m) => m.bar).map((m) => m.sec)).toEqual([0, 1.5]);
  });

  test('a block with no positive step gives no marks', () => {
    expect(beatGrid([block(0, [4, 4])], [0], 10)).toEqual([]);
  });
});

describe('offsets in beats and bars', () => {
  test.each([
    // bpm, signature, offset ms, beat ms, bar ms, shown beats, shown bars
    [120, [6, 8], 375, 250, 1500, '+1.500', '+0.250'],
    [40, [4, 4], 374, 1500, 6000, '+0.250', '+0.062'],
    [40, [4, 4], 372, 1500, 6000, '+0.248', '+0.062'],
    [120, [4, 4], -250, 500, 2000, '\u22120.500', '\u22120.125'],
    [120, [4, 4], 0, 500, 2000, '0.000', '0.000'],
  ] as const)('%i bpm %j, %i ms', (bpm, sig, ms, beat, bar, beats, bars) => {
    expect(beatLengthMs(bpm, sig)).toBe(beat);
    expect(barLengthMs(bpm, sig)).toBe(bar);
    expect(signedUnitText(msToUnit(ms, 'beats', bpm, sig))).toBe(beats);
    expect(signedUnitText(msToUnit(ms, 'bars', bpm, sig))).toBe(bars);
  });

  test('unsigned text and guards against a zero tempo or meter', () => {
    expect(unitText(-0.2497)).toBe('0.250');
    expect(beatLengthMs(0, [4, 0])).toBe(60000 * 4);
  });

  test.each([
    ['ms', 10, 0, 10],
    ['beats', 0.25, 0, 125],
    ['beats', -0.25, 374, 249],
    ['bars', 1, 100, 2100],
    ['ms', 10, 299995, 300000],
    ['bars', -1, -299000, -300000],
  ] as const)('a %s step of %d from %i ms gives %i ms', (unit, step, from, to) => {
    expect(stepOffset(from, unit, step, 120, [4, 4])).toBe(to);
  });

  test.each([
    [12.345, '12.35'],
    [250, '250.0'],
    [1500, '1500'],
  ])('length %d ms reads %s', (ms, text) => {
    expect(lengthMsText(ms)).toBe(text);
  });
});

describe('tap tempo', () => {
  const run = (times: number[]) => {
    let taps: number[] = [];
    const bpms: (number | null)[] = [];
    for (const t of times) {
      const result = tapTempo(taps, t);
      taps = result.taps;
      bpms.push(result.bpm);
    }
    return { taps, bpms };
  };

  test('taps every 500 ms give 120 bpm from the second tap on', () => {
    expect(run([1000, 1500, 2000, 2500]).bpms).toEqual([null, 120, 120, 120]);
  });

  test('taps closer than 200 ms are ignored', () => {
    const { taps, bpms } = run([1000, 1150, 1300]);
    expect(bpms).toEqual([null, null, 200]);
    expect(taps).toEqual([1000, 1300]);
  });

  test('a pause over 2.5 s or a clock going back restarts the count', () => {
    expect(run([1000, 1500, 4500, 5000]).bpms).toEqual([null, 120, null, 120]);
    expect(run([1000, 1500, 1400]).taps).toEqual([1400]);
  });

  test('only the last nine taps count, and the result is kept to 30..300', () => {
    const slow = [0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000];
    const { taps, bpms } = run([...slow, 8250, 8500, 8750, 9000, 9250, 9500, 9750, 10000]);
    expect(taps).toHaveLength(9);
    expect(bpms[bpms.length - 1]).toBe(240);
    expect(run([0, 2400]).bpms[1]).toBe(30);
    expect(run([0, 200]).bpms[1]).toBe(300);
  });
});

describe('precise block panel', () => {
  test('millisecond steps stay on whole milliseconds; start and end keep 50 ms apart', () => {
    expect(stepSeconds(12.3, 10)).toBe(12.31);
    expect(stepSeconds(0.1, -50)).toBe(0.05);
    expect(clampBlockStart(9.99, 5, 10)).toBe(9.95);
    expect(clampBlockStart(1, 5.05, 10)).toBe(5.05);
    expect(clampBlockEnd(5.01, 5, 20)).toBe(5.05);
    expect(clampBlockEnd(30, 5, 20)).toBe(20);
  });

  test('measured bars read with two decimals below ten, one from ten up', () => {
    expect(measuredBarsText(measuredBars(0, 8, 120, [4, 4]))).toBe('4.00');
    expect(measuredBarsText(measuredBars(0, 21, 120, [4, 4]))).toBe('10.5');
  });
});

test.each([
  [0, 1, '0:00.0'],
  [65.25, 2, '1:05.25'],
  [59.96, 1, '1:00.0'],
  [-3, 2, '0:00.00'],
] as const)('clock %d with %i decimals reads %s', (seconds, decimals, text) => {
  expect(clockText(seconds, decimals)).toBe(text);
});
