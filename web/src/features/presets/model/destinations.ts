// The editing rules of preset destinations, as the device settings apply them.

import type { DeviceProfile, PresetDestination } from '../../../project';
import { clampInt, getDeviceProfile, isMk300 } from './profiles';

export function newMidiDestination(uuid: string = crypto.randomUUID()): PresetDestination {
  return {
    id: `midi-${uuid}`,
    kind: 'midi',
    name: '',
    portName: '',
    channel: 1,
    deviceProfile: 'generic',
    pcDisplayBase: 1,
    enabled: true,
  };
}

/** Only a destination with a port that is switched on is added. */
export const canAddMidiDestination = (d: PresetDestination) => d.kind === 'midi' && d.enabled && !!d.portName;

/** An empty name becomes the port for a generic device, else the profile's name, else the port. */
export function savedDestinationName(d: PresetDestination): string {
  if (d.name !== '' || d.kind !== 'midi') return d.name;
  const profile = d.deviceProfile ?? 'generic';
  if (profile === 'generic') return d.portName ?? '';
  return getDeviceProfile(profile).name || (d.portName ?? '');
}

export function withDeviceProfile(d: PresetDestination, profile: DeviceProfile): PresetDestination {
  const next: PresetDestination = { ...d, deviceProfile: profile, pcDisplayBase: 1 };
  // The MK-300 is always driven directly.
  if (isMk300(profile)) next.mixoBridgeTargetId = '';
  return next;
}

export const withChannel = (d: PresetDestination, channel: number): PresetDestination => ({
  ...d,
  channel: clampInt(channel, 1, 16, 1),
});

/** "direct" stores the empty text, "auto" removes the choice (a rack by port), else a rack id. */
export function withBridgeChoice(d: PresetDestination, choice: 'direct' | 'auto' | string): PresetDestination {
  const next = { ...d };
  if (choice === 'auto') delete next.mixoBridgeTargetId;
  else next.mixoBridgeTargetId = choice === 'direct' ? '' : choice;
  return next;
}

export function bridgeChoiceOf(d: PresetDestination): 'direct' | 'auto' | string {
  if (d.mixoBridgeTargetId === undefined) return 'auto';
  return d.mixoBridgeTargetId === '' ? 'direct' : d.mixoBridgeTargetId;
}

/** The scene select controller of a Fractal device; null removes it. */
export function withSceneController(d: PresetDestination, controller: number | null): PresetDestination {
  const next = { ...d };
  if (controller === null || !Number.isFinite(controller)) delete next.sceneController;
  else next.sceneController = clampInt(controller, 0, 127, 0);
  return next;
}
