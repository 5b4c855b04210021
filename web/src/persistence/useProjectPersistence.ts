// Keeps the project and the settings saved: 500 ms after the last change, and when the
// page unloads, hides or the window is asked to close. `subscribeCloseRequest` is the
// shell's close-request subscription: it receives a handler that returns false to keep
// the window open.

import { useCallback, useEffect, useRef, useState } from 'react';
import { SAVE_DELAY_MS, defaultStore, runSaveRoutine, type KeyValueStore, type PersistedState, type SavePart } from './storage';

export interface ProjectPersistence {
  failed: SavePart[];
  backupFailed: boolean;
  /** Runs the save routine now; true when nothing but possibly the backup copy failed. */
  retry: () => boolean;
}

/** Handler returns false to keep the window open. Resolves to the unsubscribe function. */
export type CloseRequestSubscriber = (handler: () => boolean) => Promise<() => void> | (() => void);

export interface PersistenceOptions {
  store?: KeyValueStore;
  delayMs?: number;
  subscribeCloseRequest?: CloseRequestSubscriber;
}

export function useProjectPersistence(state: PersistedState, options: PersistenceOptions = {}): ProjectPersistence {
  const { delayMs = SAVE_DELAY_MS, subscribeCloseRequest } = options;
  const store = options.store ?? defaultStore();
  // Held by reference so every trigger saves the newest values.
  const latest = useRef(state);
  latest.current = state;
  const storeRef = useRef(store);
  storeRef.current = store;
  const [status, setStatus] = useState<{ failed: SavePart[]; backupFailed: boolean }>({ failed: [], backupFailed: false });
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const save = useCallback((): boolean => {
    if (timer.current !== null) {
      clearTimeout(timer.current);
      timer.current = null;
    }
    const outcome = runSaveRoutine(latest.current, storeRef.current);
    setStatus((prev) =>
      prev.backupFailed === outcome.backupFailed && prev.failed.join() === outcome.failed.join()
        ? prev
        : { failed: outcome.failed, backupFailed: outcome.backupFailed },
    );
    return outcome.ok;
  }, []);

  const mounted = useRef(false);
  useEffect(() => {
    if (!mounted.current) {
      mounted.current = true;
      return;
    }
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(save, delayMs);
  }, [state.project, state.audioSettings, state.mediaFolder, state.playbackSettings, delayMs, save]);

  const closeSubscriber = useRef(subscribeCloseRequest);
  closeSubscriber.current = subscribeCloseRequest;
  useEffect(() => {
    const onBeforeUnload = (event: BeforeUnloadEvent) => {
      if (!save()) {
        event.preventDefault();
        event.returnValue = '';
      }
    };
    const onPageHide = () => save();
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') save();
    };
    window.addEventListener('beforeunload', onBeforeUnload);
    window.addEventListener('pagehide', onPageHide);
    document.addEventListener('visibilitychange', onVisibility);

    let disposed = false;
    let unsubscribe: (() => void) | undefined;
    const subscribe = closeSubscriber.current;
    if (subscribe) {
      Promise.resolve()
        .then(() => subscribe(() => save()))
        .then((off) => {
          if (disposed) off();
          else unsubscribe = off;
        })
        .catch((error) => console.error('project close persistence', error));
    }
    return () => {
      disposed = true;
      unsubscribe?.();
      window.removeEventListener('beforeunload', onBeforeUnload);
      window.removeEventListener('pagehide', onPageHide);
      document.removeEventListener('visibilitychange', onVisibility);
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = null;
    };
  }, [save]);

  return { failed: status.failed, backupFailed: status.backupFailed, retry: save };
}
