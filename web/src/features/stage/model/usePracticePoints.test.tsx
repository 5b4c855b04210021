import { act, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { usePracticePoints } from './usePracticePoints';

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
});

describe('practice points of a song', () => {
  test('stored per song, clamped, and repeat is off for every new song', () => {
    localStorage.setItem('gigwarden:practice:t1', JSON.stringify({ a: -3, b: 900, marker: 'x' }));
    const { result, rerender } = renderHook(({ id }) => usePracticePoints(id, 200, false), { initialProps: { id: 't1' } });
    expect(result.current.points).toEqual({ marker: 'x', a: 0, b: 200 });
    act(() => result.current.setEnabled(true));
    expect(result.current.activeRange).toEqual({ start: 0, end: 200 });

    rerender({ id: 't2' });
    expect(result.current).toMatchObject({ points: { a: null, b: null }, range: null, activeRange: null, enabled: false });
    act(() => result.current.update({ a: 12, b: 30 }));
    expect(JSON.parse(localStorage.getItem('gigwarden:practice:t2')!)).toEqual({ marker: null, a: 12, b: 30 });

    rerender({ id: 't1' });
    expect(result.current.enabled).toBe(false);
  });

  test('repeat stays on only while a range exists, and never in a group', () => {
    const { result, rerender } = renderHook(({ group }) => usePracticePoints('t1', 100, group), {
      initialProps: { group: false },
    });
    act(() => result.current.setEnabled(true));
    expect(result.current.enabled).toBe(false); // no range yet
    act(() => result.current.update({ a: 10, b: 20 }));
    act(() => result.current.setEnabled(true));
    rerender({ group: true });
    expect(result.current.activeRange).toBeNull();
    rerender({ group: false });
    expect(result.current.activeRange).toEqual({ start: 10, end: 20 });
    act(() => result.current.update({ b: 10.05 }));
    expect(result.current).toMatchObject({ range: null, enabled: false });
  });

  test('a failed write keeps the points and raises the error', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('full');
    });
    const { result } = renderHook(() => usePracticePoints('t1', 100, false));
    act(() => result.current.update({ a: 5, b: 9 }));
    expect(result.current).toMatchObject({ error: true, range: { start: 5, end: 9 } });
  });
});
