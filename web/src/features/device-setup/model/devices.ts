// What the devices tab derives from the destinations and the companion status: the route a test
// takes, the racks a destination may switch through, and the texts of a destination card.

import type { AbHostResponse, MidiPortStatus } from '../../../lib/core';
import type { PresetDestination } from '../../../project';
import {
  getDeviceProfile,
  presetRouteOf,
  routeThroughMixloft,
  type CompanionTarget,
  type DeviceProfileInfo,
  type PresetRoute,
} from '../../presets';

export type Lang = 'ru' | 'en';

/** The racks the routes may use: none while the companion is not used. */
export const usableTargets = (status: AbHostResponse | null, mixloftEnabled: boolean): readonly CompanionTarget[] =>
  mixloftEnabled ? (status?.targets ?? []) : [];

/** Where a preset sent to this destination from the settings goes. */
export function settingsRoute(destination: PresetDestination, targets: readonly CompanionTarget[]): PresetRoute | null {
  return routeThroughMixloft(
    { key: `setup:${destination.id}`, route: presetRouteOf(destination), program: null, ccs: [] },
    targets,
  ).route;
}

export const isRedirected = (destination: PresetDestination, targets: readonly CompanionTarget[]) =>
  settingsRoute(destination, targets)?.kind === 'mixloft';

export function rackLabel(id: string, lang: Lang): string {
  const digits = /^rack-(\d+)$/.exec(id)?.[1];
  return digits === undefined ? id : `${lang === 'ru' ? 'Стойка' : 'Rack'} ${digits}`;
}

export interface RackChoice {
  id: string;
  label: string;
}

/** The project's racks, then the companion's; a later entry for an id relabels the earlier one. */
export function rackList(
  destinations: readonly PresetDestination[],
  status: AbHostResponse | null,
  lang: Lang,
  unavailable: string,
): RackChoice[] {
  const labels = new Map<string, string>();
  for (const d of destinations) {
    const id = d.mixoTargetId;
    if (d.kind !== 'mixloft' || !id || id === 'default') continue;
    labels.set(id, d.name ? `${rackLabel(id, lang)} — ${d.name}` : rackLabel(id, lang));
  }
  const targets = status?.targets ?? [];
  targets.forEach((target, index) => {
    const name =
      target.pluginsReady && target.name ? target.name : `Mixloft${targets.length > 1 ? ` ${index + 1}` : ''} (${unavailable})`;
    labels.set(target.id, `${rackLabel(target.id, lang)} — ${name}`);
  });
  return [...labels].map(([id, label]) => ({ id, label }));
}

export const profileLabel = (profile: DeviceProfileInfo) => (profile.maker ? `${profile.maker} — ${profile.name}` : profile.name);

export function destinationTitle(d: PresetDestination, newDevice: string): string {
  return d.name || (d.deviceProfile ? getDeviceProfile(d.deviceProfile).name : '') || d.portName || newDevice;
}

export type PortState = 'disabled' | 'connected' | 'notConnected' | 'noPort';

export function portState(d: PresetDestination, statuses: readonly MidiPortStatus[]): PortState {
  if (!d.enabled) return 'disabled';
  if (!d.portName) return 'noPort';
  return statuses.some((s) => s.portName === d.portName && s.connected) ? 'connected' : 'notConnected';
}

/** The list the port synchronisation gets for a test: the project's destinations with this one in it. */
export function withTested(destinations: readonly PresetDestination[], tested: PresetDestination): PresetDestination[] {
  const known = destinations.some((d) => d.id === tested.id);
  return known ? destinations.map((d) => (d.id === tested.id ? tested : d)) : [...destinations, tested];
}
