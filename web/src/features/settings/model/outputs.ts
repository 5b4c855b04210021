// The rules of the sound tab: which channels a device offers, and how outputs are chosen, added
// and removed so the metronome and the songs never point at an output that is gone.

import type { AudioOutputInfo } from '../../../lib/core';
import { MAX_AUDIO_OUTPUTS, type AudioOutput, type AudioSettings } from '../../../persistence';

export type OutputMode = AudioOutput['mode'];

export interface ChannelOption {
  value: number;
  channels: [number, number];
  label: string;
}

const isAsio = (device: AudioOutputInfo) => device.backend.toUpperCase() === 'ASIO';

/** The listed device an output plays on: an empty choice is the default device, else the first. */
export function deviceOf(id: string, devices: readonly AudioOutputInfo[]): AudioOutputInfo | null {
  if (id === '') return devices.find((d) => d.isDefault) ?? devices[0] ?? null;
  return devices.find((d) => d.id === id) ?? null;
}

/** A device that is not listed is taken as stereo, so its stored channels stay choosable. */
export function channelCount(id: string, devices: readonly AudioOutputInfo[]): number {
  return deviceOf(id, devices)?.channels ?? 2;
}

export function channelOptions(channels: number, mode: OutputMode): ChannelOption[] {
  if (mode === 'mono') {
    return Array.from({ length: Math.max(1, channels) }, (_, k) => ({ value: k, channels: [k, k], label: String(k + 1) }));
  }
  return Array.from({ length: Math.max(1, Math.floor(channels / 2)) }, (_, k) => {
    const second = Math.min(2 * k + 1, Math.max(0, channels - 1));
    return { value: 2 * k, channels: [2 * k, second], label: `${2 * k + 1}–${second + 1}` };
  });
}

/**
 * The options an output's card offers. Channels the device no longer offers (a smaller interface
 * under the same name, a damaged setting) stay as their own option, so the card shows what plays.
 */
export function channelChoices(output: AudioOutput, devices: readonly AudioOutputInfo[]): ChannelOption[] {
  const options = channelOptions(channelCount(output.device, devices), output.mode);
  const [first, second] = output.channels;
  if (options.some((o) => o.value === first)) return options;
  const label = output.mode === 'mono' ? String(first + 1) : `${first + 1}–${second + 1}`;
  return [...options, { value: first, channels: [first, second], label }];
}

export const offersStereo = (id: string, devices: readonly AudioOutputInfo[]) => channelCount(id, devices) >= 2;

/** Name, with the backend where the name alone would be ambiguous or the device is a driver host's. */
export function deviceLabel(device: AudioOutputInfo, devices: readonly AudioOutputInfo[]): string {
  const twin = devices.some((d) => d !== device && d.name === device.name && d.backend !== device.backend);
  return twin || isAsio(device) ? `${device.name} — ${device.backend}` : device.name;
}

export function chooseDevice(output: AudioOutput, device: string, devices: readonly AudioOutputInfo[]): AudioOutput {
  const mode: OutputMode = channelCount(device, devices) < 2 ? 'mono' : output.mode;
  return { ...output, device, mode, channels: mode === 'mono' ? [0, 0] : [0, 1] };
}

export function chooseMode(output: AudioOutput, mode: OutputMode, devices: readonly AudioOutputInfo[]): AudioOutput {
  const options = channelOptions(channelCount(output.device, devices), mode);
  const kept = options.find((o) => o.value === output.channels[0]) ?? options[0];
  return { ...output, mode, channels: kept.channels };
}

/** A new stereo output on the first output's device, on the first pair no output there uses. */
export function addOutput(
  settings: AudioSettings,
  devices: readonly AudioOutputInfo[],
  nowMs: number,
  outputWord: string,
): AudioSettings {
  const { outputs } = settings;
  if (outputs.length >= MAX_AUDIO_OUTPUTS) return settings;
  const device = outputs[0]?.device ?? '';
  const used = new Set(outputs.filter((o) => o.device === device).map((o) => o.channels[0]));
  const free = channelOptions(channelCount(device, devices), 'stereo').find((o) => !used.has(o.channels[0]));
  const added: AudioOutput = {
    id: `output-${nowMs}-${outputs.length}`,
    name: `${outputWord} ${outputs.length + 1}`,
    device,
    mode: 'stereo',
    channels: free ? free.channels : [0, 1],
  };
  return { ...settings, outputs: [...outputs, added] };
}

/** The last output stays; what pointed at the removed one moves to the first that is left. */
export function removeOutput(settings: AudioSettings, id: string): AudioSettings {
  const outputs = settings.outputs.filter((o) => o.id !== id);
  if (outputs.length === 0 || outputs.length === settings.outputs.length) return settings;
  const moved = (target: string) => (target === id ? outputs[0].id : target);
  return {
    ...settings,
    outputs,
    metroOutputId: moved(settings.metroOutputId),
    defaultStemOutputId: moved(settings.defaultStemOutputId),
  };
}

export function replaceOutput(settings: AudioSettings, next: AudioOutput): AudioSettings {
  return { ...settings, outputs: settings.outputs.map((o) => (o.id === next.id ? next : o)) };
}
