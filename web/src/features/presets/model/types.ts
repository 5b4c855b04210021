// The records every sender of presets shares: device profiles, preset routes and their keys,
// block presets, mute batches, the preset transports and the block preset controller.

import type { AbHostTarget, MidiOutputMessage } from '../../../lib/core';
import type { DeviceProfile, MidiMessage, PresetDestination } from '../../../project';

export type DeviceProfileId = DeviceProfile;

/** One row of the device profile table. */
export interface DeviceProfileInfo {
  id: DeviceProfileId;
  name: string;
  maker: string | null;
  /** Shown as help beside the profile. */
  hint: string | null;
  /** The controller that selects a scene; "destination" when each destination names its own. */
  sceneController: number | 'destination' | null;
  /** Scene names 1..8 in order; empty when the profile names none. */
  sceneNames: readonly string[];
}

/** The preset fields a profile edits; which members apply depends on the profile. */
export interface ProfilePresetFields {
  /** 1-based preset number. */
  preset: number;
  bank?: number;
  group?: number;
  setlist?: number;
  /** 1..8; absent keeps the device's current scene. */
  scene?: number;
  performance?: number;
  slot?: number;
}

export interface MixloftPresetRoute {
  kind: 'mixloft';
  targetId: string;
  destinationName: string;
}

export interface MidiPresetRoute {
  kind: 'midi';
  portName: string;
  /** Wire channel 0..15. */
  channel: number;
  deviceProfile?: DeviceProfileId;
  /** Absent: choose a rack by port; empty: direct MIDI; else a rack id. */
  mixoBridgeTargetId?: string;
  destinationName: string;
}

/** Where a preset goes, built only for an enabled destination. */
export type PresetRoute = MixloftPresetRoute | MidiPresetRoute;

/** [controller, value]. */
export type CcPair = [number, number];

/** One block preset to apply. */
export interface BlockPresetSpec {
  /** Null when the block has no preset or the preset has no enabled destination. */
  route: PresetRoute | null;
  /** The preset's stored program, or null. */
  program: number | null;
  ccs: CcPair[];
  /** Identity: equal keys are the same preset on the same receiver. */
  key: string;
  /** The MIDI route a companion route replaced; present only when it was redirected. */
  silenceRoute?: MidiPresetRoute;
}

/** Program changes that silence one receiver. */
export interface MuteBatch {
  portName: string;
  messages: MidiOutputMessage[];
}

/** A rack the companion reports. */
export type CompanionTarget = AbHostTarget;

/** The song a request belongs to; the core refuses it once that song is gone. */
export interface ExpectedSong {
  trackId: string;
  entryIndex: number;
}

export interface PresetTransport {
  sendProgram(route: PresetRoute, program: number): Promise<void>;
  sendBlock(route: PresetRoute, program: number | null, ccs: readonly CcPair[]): Promise<void>;
  /** True when a companion preset is now prepared; MIDI routes are sent at once and yield false. */
  prepareBlock(route: PresetRoute, program: number | null, ccs: readonly CcPair[]): Promise<boolean>;
  /** True when the prepared companion preset was activated. */
  activatePreparedPreset(route: PresetRoute): Promise<boolean>;
}

export interface PreparedPreset {
  key: string;
  generation: number;
  /** Yields true when the companion holds the preset ready. */
  promise: Promise<boolean>;
}

/** One per view; work of an older generation is dropped. */
export interface BlockPresetController {
  transport: PresetTransport;
  generation: number;
  prepared: PreparedPreset | null;
  /** Route key of the route last applied. */
  activeRouteKey: string | null;
  /** Each operation starts after the previous one settled. */
  operationTail: Promise<unknown>;
}

/** What the presets' routing reads of the settings and the companion at the time of a send. */
export interface PresetContext {
  muteInactive: boolean;
  /** The companion's targets while it is enabled, else none. */
  targets: readonly CompanionTarget[];
}

export type { MidiMessage, PresetDestination };
