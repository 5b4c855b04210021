import { useEffect, useSyncExternalStore } from 'react';
import type { CompanionMonitor } from './monitor';
import type { CompanionState } from './types';

/** Keeps the monitor running while `enabled`, and the frame re-rendered with its state. */
export function useCompanion(monitor: CompanionMonitor, enabled: boolean): CompanionState {
  useEffect(() => {
    monitor.setEnabled(enabled);
  }, [monitor, enabled]);
  useEffect(() => () => monitor.setEnabled(false), [monitor]);
  return useSyncExternalStore(monitor.subscribe, monitor.getState);
}
