import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryStore, persisted } from './fixtures';
import { STORAGE_KEYS, type PersistedState } from './storage';
import { useProjectPersistence } from './useProjectPersistence';

const K = STORAGE_KEYS;

describe('useProjectPersistence', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('saves once, 500 ms after the last of several changes', () => {
    const store = new MemoryStore();
    const first = persisted();
    const { rerender } = renderHook((s: PersistedState) => useProjectPersistence(s, { store }), { initialProps: first });
    rerender({ ...first, mediaFolder: '/a' });
    act(() => vi.advanceTimersByTime(300));
    rerender({ ...first, mediaFolder: '/b' });
    act(() => vi.advanceTimersByTime(499));
    expect(store.writes).toEqual([]);
    act(() => vi.advanceTimersByTime(1));
    expect(store.writes.filter((k) => k === K.project)).toHaveLength(1);
    expect(store.getItem(K.mediaFolder)).toBe('/b');
  });

  it('reports failures, questions the unload and recovers on retry', () => {
    const store = new MemoryStore();
    store.refused.add(K.project);
    const { result } = renderHook(() => useProjectPersistence(persisted(), { store }));
    const event = new Event('beforeunload', { cancelable: true });
    act(() => {
      window.dispatchEvent(event);
    });
    expect(event.defaultPrevented).toBe(true);
    expect(result.current.failed).toEqual(['project']);
    store.refused.clear();
    act(() => {
      expect(result.current.retry()).toBe(true);
    });
    expect(result.current.failed).toEqual([]);
  });

  it('saves when the page is hidden', () => {
    const store = new MemoryStore();
    renderHook(() => useProjectPersistence(persisted(), { store }));
    act(() => {
      window.dispatchEvent(new Event('pagehide'));
    });
    expect(store.getItem(K.project)).not.toBeNull();
  });

  it.each<[string, string, boolean, boolean]>([
    ['the project write fails', K.project, false, false],
    ['only the backup copy fails', K.projectBackup, true, true],
  ])('answers a close request when %s', async (_name, refusedKey, allowed, backupFailed) => {
    const old = persisted().project;
    old.tracks.t1.title = 'Old';
    const store = new MemoryStore({ [K.project]: JSON.stringify(old) });
    store.refused.add(refusedKey);
    let handler: (() => boolean) | undefined;
    const off = vi.fn();
    const subscribeCloseRequest = vi.fn(async (h: () => boolean) => ((handler = h), off));
    const { result, unmount } = renderHook(() => useProjectPersistence(persisted(), { store, subscribeCloseRequest }));
    await act(async () => {});
    act(() => {
      expect(handler!()).toBe(allowed);
    });
    expect(result.current.backupFailed).toBe(backupFailed);
    unmount();
    expect(off).toHaveBeenCalled();
  });

  it('logs a close subscription that cannot be made and keeps the other triggers', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const store = new MemoryStore();
    renderHook(() =>
      useProjectPersistence(persisted(), { store, subscribeCloseRequest: () => Promise.reject(new Error('no shell')) }),
    );
    await act(async () => {});
    expect(error).toHaveBeenCalledWith('project close persistence', expect.any(Error));
    act(() => {
      window.dispatchEvent(new Event('pagehide'));
    });
    expect(store.getItem(K.project)).not.toBeNull();
    error.mockRestore();
  });
});
