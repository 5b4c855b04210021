// The two ways a preset is sent: at once, or bound to the song on stage so that a late request
// cannot touch the next song. MIDI sends wait for the port synchronisation first.

import { mixloftHostClient, shellCommands, type CommandBridge, type MixloftHostClient } from '../../companion';
import { audioClient, type AudioClient } from '../../playback';
import type { CommandArgs, MidiOutputMessage } from '../../../lib/core';
import { programMessage } from '../model/blockPresets';
import { clampInt, isMk300, mk300PresetSysEx } from '../model/profiles';
import type { CcPair, ExpectedSong, MidiPresetRoute, PresetRoute, PresetTransport } from '../model/types';
import { midiOutputs, type MidiOutputs } from './midiOutputs';

export interface PresetSenderDeps {
  bridge?: CommandBridge;
  companion?: MixloftHostClient;
  midi?: MidiOutputs;
  audio?: Pick<AudioClient, 'invokeNative'>;
}

type MidiCommand = 'midi_send_sysex' | 'midi_program_change' | 'midi_control_change';

const byte = (n: number) => clampInt(n, 0, 127, 0);

export function createPresetSenders({
  bridge = shellCommands,
  companion = mixloftHostClient,
  midi = midiOutputs,
  audio = audioClient,
}: PresetSenderDeps = {}) {
  async function sendMidi<N extends MidiCommand>(name: N, args: CommandArgs<N>): Promise<void> {
    await midi.whenIdle();
    if (!bridge.hasNativeCore) {
      bridge.log('[MIDI]', `${name} ${JSON.stringify(args)}`);
      return;
    }
    await bridge.call(name, args);
  }

  const controlChange = (route: MidiPresetRoute, cc: number, value: number) =>
    sendMidi('midi_control_change', { portName: route.portName, channel: route.channel, cc: byte(cc), value: byte(value) });

  /** Wire program of stored `program` on this route. */
  const wireProgram = (route: MidiPresetRoute, program: number) =>
    clampInt(program - 1, 0, isMk300(route.deviceProfile) ? 159 : 127, 0);

  async function sendMidiProgram(route: MidiPresetRoute, program: number): Promise<void> {
    const p = wireProgram(route, program);
    if (isMk300(route.deviceProfile))
      await sendMidi('midi_send_sysex', { portName: route.portName, data: mk300PresetSysEx(p + 1) });
    else await sendMidi('midi_program_change', { portName: route.portName, channel: route.channel, program: p });
    midi.recordProgram(route.portName, route.channel, p);
  }

  // target id -> the generation its prepared preset was given
  const prepared = new Map<string, number>();

  const direct: PresetTransport = {
    async sendProgram(route, program) {
      if (route.kind === 'mixloft') await direct.sendBlock(route, program, []);
      else await sendMidiProgram(route, program);
    },

    async sendBlock(route, program, ccs) {
      if (route.kind === 'mixloft') {
        if (program === null) {
          await companion.control(route.targetId, ccs);
          return;
        }
        const ready = await companion.prepare(route.targetId, program, ccs);
        if (!ready.prepared) throw ready.error || 'Mixloft did not prepare the preset';
        const active = await companion.activate(route.targetId, ready.generation ?? 0);
        if (!active.activated) throw active.error || 'Mixloft did not activate the preset';
        return;
      }
      if (program !== null && midi.lastProgram(route.portName, route.channel) !== wireProgram(route, program)) {
        await sendMidiProgram(route, program);
      }
      for (const [cc, value] of ccs) await controlChange(route, cc, value);
    },

    async prepareBlock(route, program, ccs) {
      if (route.kind === 'midi') {
        await direct.sendBlock(route, program, ccs);
        return false;
      }
      if (program === null) return false;
      prepared.delete(route.targetId);
      const reply = await companion.prepare(route.targetId, program, ccs);
      const generation = reply.generation ?? 0;
      if (reply.prepared && generation > 0) prepared.set(route.targetId, generation);
      return reply.prepared === true;
    },

    async activatePreparedPreset(route) {
      if (route.kind !== 'mixloft') return false;
      const generation = prepared.get(route.targetId);
      if (generation === undefined) return false;
      prepared.delete(route.targetId);
      return (await companion.activate(route.targetId, generation)).activated === true;
    },
  };

  function songBound(trackId: string, entryIndex: number): PresetTransport {
    const song: ExpectedSong = { trackId, entryIndex };
    const generations = new Map<string, number>();

    async function manualMidi(route: MidiPresetRoute, program: number | null, ccs: readonly CcPair[]): Promise<void> {
      const messages: MidiOutputMessage[] = program === null ? [] : [programMessage(route, program)];
      for (const [controller, value] of ccs) {
        messages.push({ kind: 'cc', channel: route.channel, controller: byte(controller), value: byte(value) });
      }
      await midi.whenIdle();
      const sent = await audio.invokeNative('audio_manual_midi', { trackId, entryIndex, portName: route.portName, messages });
      if (sent === false) throw 'pedalboard song changed';
    }

    const transport: PresetTransport = {
      sendProgram: (route, program) => transport.sendBlock(route, program, []),

      async sendBlock(route, program, ccs) {
        if (route.kind === 'midi') {
          await manualMidi(route, program, ccs);
          return;
        }
        if (program === null) {
          await companion.control(route.targetId, ccs, song);
          return;
        }
        const ready = await companion.prepare(route.targetId, program, ccs, song);
        if (!ready.prepared) throw 'Mixloft did not prepare the pedalboard preset';
        const active = await companion.activate(route.targetId, ready.generation ?? 0, song);
        if (!active.activated) throw 'Mixloft did not activate the pedalboard preset';
      },

      async prepareBlock(route, program, ccs) {
        if (route.kind === 'midi') {
          await manualMidi(route, program, ccs);
          return false;
        }
        if (program === null) return false;
        generations.delete(route.targetId);
        const reply = await companion.prepare(route.targetId, program, ccs, song);
        if (reply.prepared) generations.set(route.targetId, reply.generation ?? 0);
        return reply.prepared === true;
      },

      async activatePreparedPreset(route) {
        if (route.kind !== 'mixloft') return false;
        const generation = generations.get(route.targetId);
        if (generation === undefined) return false;
        generations.delete(route.targetId);
        return (await companion.activate(route.targetId, generation, song)).activated === true;
      },
    };
    return transport;
  }

  return {
    directPresetTransport: direct,
    songBoundPresetTransport: songBound,
    /** One control change on a route, beside the transports. */
    async sendRouteControl(route: PresetRoute, cc: number, value: number): Promise<void> {
      if (route.kind === 'mixloft') await companion.control(route.targetId, [[cc, value]]);
      else await controlChange(route, cc, value);
    },
  };
}

export type PresetSenders = ReturnType<typeof createPresetSenders>;

export const presetSenders: PresetSenders = createPresetSenders();
export const directPresetTransport = presetSenders.directPresetTransport;
export const songBoundPresetTransport = presetSenders.songBoundPresetTransport;
export const sendRouteControl = presetSenders.sendRouteControl;
