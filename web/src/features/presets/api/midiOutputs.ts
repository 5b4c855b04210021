// The MIDI output ports: one chain of synchronisations that every MIDI send waits for, and the
// last program sent to each port and channel, so a repeated preset does not switch twice.

import { errorText, shellCommands, type CommandBridge } from '../../companion';
import type { MidiPortStatus } from '../../../lib/core';

export function createMidiOutputs(bridge: CommandBridge = shellCommands) {
  // port name -> wire channel -> wire program
  const lastProgram = new Map<string, Map<number, number>>();
  let chain: Promise<unknown> = Promise.resolve();
  let pending = 0;

  function forget(portNames?: readonly string[]): void {
    if (!portNames) {
      lastProgram.clear();
      return;
    }
    for (const name of portNames) lastProgram.delete(name);
  }

  return {
    /** Opens exactly these ports (all reopened with `reopen`); in call order, one at a time. */
    sync(portNames: readonly string[], reopen = false): Promise<MidiPortStatus[]> {
      pending += 1;
      const run = chain.then(async () => {
        forget(portNames);
        if (!bridge.hasNativeCore) return portNames.map((portName) => ({ portName, connected: false, error: 'browser: n/a' }));
        try {
          const statuses = await bridge.call(
            'midi_sync_ports',
            reopen ? { portNames: [...portNames], reopen } : { portNames: [...portNames] },
          );
          return Array.isArray(statuses) ? statuses : portNames.map((portName) => ({ portName, connected: false, error: null }));
        } catch (error) {
          const text = errorText(error);
          bridge.log('midi_sync_ports', text);
          return portNames.map((portName) => ({ portName, connected: false, error: text }));
        }
      });
      chain = run.finally(() => {
        pending -= 1;
      });
      return run;
    },

    /** Resolves once no synchronisation is queued or running. */
    async whenIdle(): Promise<void> {
      while (pending > 0) await chain.catch(() => undefined);
    },

    async list(): Promise<string[]> {
      if (!bridge.hasNativeCore) return [];
      try {
        const names = await bridge.call('midi_list_ports', {});
        return Array.isArray(names) ? names : [];
      } catch {
        return [];
      }
    },

    lastProgram: (portName: string, channel: number) => lastProgram.get(portName)?.get(channel),
    recordProgram(portName: string, channel: number, program: number): void {
      const channels = lastProgram.get(portName) ?? new Map<number, number>();
      channels.set(channel, program);
      lastProgram.set(portName, channels);
    },
    forget,
  };
}

export type MidiOutputs = ReturnType<typeof createMidiOutputs>;

export const midiOutputs: MidiOutputs = createMidiOutputs();
