import { useEffect, useRef, useSyncExternalStore } from 'react';
import { shellCommands } from '../api/bridge';
import { mixloftHostClient } from '../api/hostClient';
import { CompanionMonitor } from './monitor';
import type { CompanionState, MixloftHostClient } from './types';

/** The frame's companion monitor, running while `enabled` in the desktop shell; the frame re-renders with its state. */
export function useCompanion(
  enabled: boolean,
  client: MixloftHostClient = mixloftHostClient,
): { state: CompanionState; monitor: CompanionMonitor } {
  const ref = useRef<CompanionMonitor | null>(null);
  ref.current ??= new CompanionMonitor({ client });
  const monitor = ref.current;
  useEffect(() => {
    monitor.setEnabled(enabled && shellCommands.hasNativeCore);
  }, [monitor, enabled]);
  useEffect(() => () => monitor.setEnabled(false), [monitor]);
  return { state: useSyncExternalStore(monitor.subscribe, monitor.getState), monitor };
}
