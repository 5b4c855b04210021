// Sending cues from the front end, and handing cue and preset lists to the engine's timelines.

import { invokeCommand, isDesktopShell, type ScheduledPresetBlock } from '../../../lib/core';
import type { MidiCue, MidiMessage, PresetDestination } from '../../../project';
import type { AudioClient } from '../../playback';
import { buildMidiCueList, cueDestination, toWireMessages, withDestinationChannel } from '../model/cues';

/** Sends one cue's messages (channels filled in) to its destination. */
export type CueSend = (destination: PresetDestination, messages: MidiMessage[]) => Promise<void>;

export interface CueSendOptions {
  /** Resolves once no MIDI port synchronisation is in flight; every send waits for it. */
  portsIdle?: () => Promise<void>;
  desktop?: boolean;
}

/** Sends `midi_send_messages` for one destination; outside the desktop shell it only logs. */
export function createCueMessageSender({
  portsIdle = () => Promise.resolve(),
  desktop = isDesktopShell,
}: CueSendOptions = {}): CueSend {
  return async (destination, messages) => {
    if (messages.length === 0) return;
    await portsIdle();
    const wire = toWireMessages(destination, messages);
    if (!desktop) {
      console.info('MIDI cue (desktop only):', destination.portName, wire);
      return;
    }
    await invokeCommand('midi_send_messages', { portName: destination.portName!, messages: wire });
  };
}

/**
 * Sends the cues one after another; a cue without a usable destination is skipped. A failed send
 * does not stop the later cues; the first failure is thrown once all were tried.
 */
export async function sendCues(
  cues: readonly MidiCue[],
  destinations: readonly PresetDestination[],
  send: CueSend,
): Promise<void> {
  let failure: unknown = null;
  for (const cue of cues) {
    const destination = cueDestination(cue, destinations);
    if (!destination) continue;
    try {
      await send(destination, withDestinationChannel(destination, cue.messages));
    } catch (error) {
      failure ??= error;
    }
  }
  if (failure !== null) throw failure;
}

export const NO_CUE_DEVICE = 'Устройство выключено или MIDI-порт не выбран. Проверьте Настройки → Устройства.';
const RELEASE_AFTER_MS = 350;

/** Sends a cue once; a held or toggled manual cue lets go again after a moment. */
export async function testMidiCue(
  cue: MidiCue,
  destinations: readonly PresetDestination[],
  send: CueSend,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
): Promise<void> {
  if (!cueDestination(cue, destinations)) throw NO_CUE_DEVICE;
  let failure: unknown = null;
  try {
    await sendCues([cue], destinations, send);
  } catch (error) {
    failure = error;
  }
  if (cue.trigger === 'manual' && (cue.manualBehavior ?? 'hold') !== 'press') {
    await wait(RELEASE_AFTER_MS);
    if (cue.releaseMessages?.length) await sendCues([{ ...cue, messages: cue.releaseMessages }], destinations, send);
  }
  if (failure !== null) throw failure;
}

/** The engine's MIDI timeline for these cues; no cues only cancels. False without the native side. */
export async function scheduleMidiTimeline(
  client: AudioClient,
  cues: readonly MidiCue[],
  destinations: readonly PresetDestination[],
): Promise<boolean> {
  if (!client.hasNativeCore) return false;
  await client.invokeNative('audio_schedule_midi_timeline', { cues: buildMidiCueList(cues, destinations) });
  return true;
}

/** The engine's preset timeline; an empty list only cancels. False without the native side. */
export async function schedulePresetTimeline(
  client: AudioClient,
  blocks: ScheduledPresetBlock[],
  replayCurrent = false,
): Promise<boolean> {
  if (!client.hasNativeCore) return false;
  await client.invokeNative('audio_schedule_preset_timeline', { blocks, replayCurrent });
  return true;
}
