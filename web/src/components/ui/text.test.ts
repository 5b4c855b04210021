import { describe, expect, test } from 'vitest';
import { formatFileSize, pluralRu } from './text';

const SONG: [string, string, string] = ['песня', 'песни', 'песен'];

describe('pluralRu', () => {
  test.each([
    [0, '0 песен'],
    [1, '1 песня'],
    [3, '3 песни'],
    [5, '5 песен'],
    [11, '11 песен'],
    [12, '12 песен'],
    [14, '14 песен'],
    [21, '21 песня'],
    [22, '22 песни'],
    [111, '111 песен'],
    [101, '101 песня'],
  ])('%i', (n, expected) => {
    expect(pluralRu(n, SONG)).toBe(expected);
  });
});

describe('formatFileSize', () => {
  test.each([
    [0, '0 Б'],
    [1023, '1023 Б'],
    [1024, '1 КБ'],
    [1025, '2 КБ'],
    [1024 * 1024 - 1, '1024 КБ'],
    [1024 * 1024, '1 МБ'],
    [5 * 1024 * 1024 + 1, '6 МБ'],
    [1024 ** 3, '1.0 ГБ'],
    [1536 * 1024 ** 2, '1.5 ГБ'],
  ])('%i bytes', (bytes, expected) => {
    expect(formatFileSize(bytes)).toBe(expected);
  });
});
