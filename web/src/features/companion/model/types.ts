// What the front end knows of the companion application and asks of it.

import type { AbHostLaunchResult, AbHostResponse } from '../../../lib/core';

export type { AbHostResponse };

/** [controller, value]. */
export type CompanionCc = [number, number];

/** The song a request belongs to; the core refuses it once that song (and entry) is gone. */
export interface CompanionSong {
  trackId: string;
  entryIndex: number;
}

export interface CompanionBankSlot {
  slot: number;
  targetId: string;
  program: number;
  ccs: readonly CompanionCc[];
}

/** The one wrapper of the companion commands. */
export interface MixloftHostClient {
  /** The status, or null when the companion cannot be asked. */
  status(): Promise<AbHostResponse | null>;
  /** Single-flight: callers during a launch share it. */
  launch(): Promise<AbHostLaunchResult>;
  open(): Promise<AbHostLaunchResult>;
  prepare(targetId: string, program: number, ccs: readonly CompanionCc[], song?: CompanionSong): Promise<AbHostResponse>;
  activate(targetId: string, generation: number, song?: CompanionSong): Promise<AbHostResponse>;
  control(targetId: string, ccs: readonly CompanionCc[], song?: CompanionSong): Promise<AbHostResponse>;
  loadBank(bankId: string, slots: readonly CompanionBankSlot[], song?: CompanionSong): Promise<AbHostResponse>;
  activateBankSlot(slot: number, bankId: string, song?: CompanionSong): Promise<AbHostResponse>;
  readPreferredPath(): string;
  writePreferredPath(path: string): void;
}

/** What the editor frame shows of the companion. */
export interface CompanionState {
  status: AbHostResponse | null;
  launching: boolean;
  /** Rises whenever the companion came back or restarted; presets are sent again. */
  recovery: number;
}
