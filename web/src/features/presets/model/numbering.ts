// Program numbers as the user sees them. A preset stores the number a device counting from 1
// shows; a destination may show programs from 0 instead, and the MK-300 counts to 160.

import type { Preset, PresetDestination, Project } from '../../../project';
import { clampInt, isMk300 } from './profiles';
import { presetDestinationOf } from './routes';

const mk300 = (d: PresetDestination | null | undefined) => d?.kind === 'midi' && isMk300(d.deviceProfile);

export function presetDisplayBase(destination: PresetDestination | null | undefined): 0 | 1 {
  if (mk300(destination)) return 1;
  return destination?.kind === 'midi' && destination.pcDisplayBase === 0 ? 0 : 1;
}

export function presetProgramRange(destination: PresetDestination | null | undefined): [number, number] {
  if (mk300(destination)) return [1, 160];
  return presetDisplayBase(destination) === 0 ? [0, 127] : [1, 128];
}

export function storedToDisplayedProgram(
  stored: number | null | undefined,
  destination: PresetDestination | null | undefined,
): number {
  const n = clampInt(stored || 1, 1, mk300(destination) ? 160 : 128, 1);
  return n - (presetDisplayBase(destination) === 0 ? 1 : 0);
}

export function displayedToStoredProgram(
  displayed: number | null | undefined,
  destination: PresetDestination | null | undefined,
): number {
  const [lo, hi] = presetProgramRange(destination);
  return clampInt(displayed ?? 0, lo, hi, lo) + (presetDisplayBase(destination) === 0 ? 1 : 0);
}

/** Shown as "PC" followed by this number. */
export function presetDisplayNumber(project: Project, preset: Preset): number {
  return storedToDisplayedProgram(preset.program, presetDestinationOf(project, preset));
}
