// Sending one preset to a destination so the user can see whether it switches.

import type { MidiPortStatus } from '../../../lib/core';
import type { PresetDestination } from '../../../project';
import { errorText } from '../../companion';
import type { CompanionTarget, PresetTransport } from '../../presets';
import { settingsRoute, withTested } from './devices';

/** What a card says after a test: a sent command waits for the user's answer. */
export type TestFeedback =
  | { kind: 'sent' }
  | { kind: 'confirmed' }
  | { kind: 'notChanged' }
  | { kind: 'needsPort' }
  | { kind: 'portDisconnected' }
  | { kind: 'failed'; text: string };

export interface DestinationTestDeps {
  destinations: readonly PresetDestination[];
  targets: readonly CompanionTarget[];
  syncMidi: (destinations: readonly PresetDestination[], reopen: boolean) => Promise<MidiPortStatus[]>;
  transport: Pick<PresetTransport, 'sendProgram'>;
}

export async function testDestination(
  destination: PresetDestination,
  program: number,
  deps: DestinationTestDeps,
): Promise<TestFeedback> {
  const route = destination.enabled && destination.portName ? settingsRoute(destination, deps.targets) : null;
  if (!route) return { kind: 'needsPort' };
  try {
    // A rack answers for itself; only a direct MIDI port is checked first.
    if (route.kind === 'midi') {
      const statuses = await deps.syncMidi(withTested(deps.destinations, destination), false);
      const status = statuses.find((s) => s.portName === destination.portName);
      if (!status?.connected) return status?.error ? { kind: 'failed', text: status.error } : { kind: 'portDisconnected' };
    }
    await deps.transport.sendProgram(route, program);
    return { kind: 'sent' };
  } catch (error) {
    return { kind: 'failed', text: errorText(error) };
  }
}
