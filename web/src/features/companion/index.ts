// The companion application: its command client, the status loop and its texts.
export { errorText, shellCommands, type CommandBridge } from './api/bridge';
export {
  createMixloftHostClient,
  defaultStatus,
  mixloftHostClient,
  MIXLOFT_PATH_KEY,
  type HostClientOptions,
  type PathStore,
} from './api/hostClient';
export { CompanionStatusItem } from './components/CompanionStatusItem';
export { mixloftErrorText } from './model/errorText';
export { openChosenExecutable } from './model/executable';
export { CompanionMonitor, STATUS_INTERVAL_MS } from './model/monitor';
export { useCompanion } from './model/useCompanion';
export type * from './model/types';
// Test support for the features that send through the companion and the MIDI commands.
export { deferred, FakeCommands } from './testing/fakeCommands';
