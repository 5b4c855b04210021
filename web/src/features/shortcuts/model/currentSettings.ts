// The page's current bindings and interface size, shared by the frame (which acts on them) and the
// settings view (which changes them), so a change takes effect at once without a reload.

import { useSyncExternalStore } from 'react';
import { loadShortcuts, type ShortcutBindings } from './shortcuts';
import { loadUiScale, type UiScale } from './uiScale';

function store<T>(load: () => T) {
  let value: T | undefined;
  const listeners = new Set<() => void>();
  const get = (): T => (value ??= load());
  return {
    get,
    set(next: T): void {
      value = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener: () => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

const bindings = store(loadShortcuts);
const scale = store(loadUiScale);

export function useShortcutBindings(): ShortcutBindings {
  return useSyncExternalStore(bindings.subscribe, bindings.get);
}

/** Makes bindings current for the page (the pane stores them itself). */
export const setShortcutBindings = (next: ShortcutBindings): void => bindings.set(next);

export function useCurrentUiScale(): UiScale {
  return useSyncExternalStore(scale.subscribe, scale.get);
}

/** A new interface size; the frame applies and stores it. */
export const changeUiScale = (next: UiScale): void => scale.set(next);
