// Which stage action a key press runs. Fields, links and buttons keep their keys, except the
// buttons of the block strip and the transport, where Space still plays and pauses.

import type { Track } from '../../../project';
import { modalDialogOpen, shortcutAction, type ShortcutAction, type ShortcutBindings } from '../../shortcuts';

const EDITABLE = 'input, textarea, select, [contenteditable=""], [contenteditable="true"]';
const OWN_KEYS = 'button, summary, a[href]';

export function stageShortcut(event: KeyboardEvent, bindings: ShortcutBindings, blocked: boolean): ShortcutAction | null {
  if (blocked || event.repeat || event.defaultPrevented || modalDialogOpen()) return null;
  const action = shortcutAction(event, bindings);
  if (action === null || action === 'blockRepeat') return null;
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return action;
  if (target.closest(EDITABLE)) return null;
  if (!target.closest(OWN_KEYS)) return action;
  if (!target.closest('[data-stage-keys]')) return null;
  return event.code !== 'Space' || action === 'playPause' ? action : null;
}

export type ControllerStageAction = Exclude<ShortcutAction, 'trackStart' | 'blockStart' | 'blockRepeat'> | 'modeCycle';

const CONTROLLER_ACTIONS: Readonly<Record<string, ControllerStageAction>> = {
  'transport-play-pause': 'playPause',
  'transport-stop': 'stop',
  'metronome-toggle': 'metronome',
  'track-prev': 'previousTrack',
  'track-next': 'nextTrack',
  'block-prev': 'previousBlock',
  'block-next': 'nextBlock',
  'track-loop-toggle': 'trackRepeat',
  'performance-mode-toggle': 'modeCycle',
};

/** The stage action of a controller's press; releases and unknown actions run nothing. */
export function controllerStageAction(action: string, trigger: 'press' | 'release'): ControllerStageAction | null {
  if (trigger !== 'press' || !Object.prototype.hasOwnProperty.call(CONTROLLER_ACTIONS, action)) return null;
  return CONTROLLER_ACTIONS[action];
}

/** A controller action aimed at the song's own manual cues. */
export const isSongAction = (action: string) => action.startsWith('midi-cue:') || action.startsWith('song-pedal:');

/** The manual cues controllers may fire: those of a midi-script song, none otherwise. */
export function manualCueIds(track: Track): string[] {
  if (track.presetControlMode !== 'midi-script') return [];
  return (track.midiCues ?? []).filter((cue) => cue.trigger === 'manual').map((cue) => cue.id);
}

export interface BoardActions {
  bankStep(step: number): void;
  chooseSlot(slot: number): void;
  classicStep(step: number): void;
  padPreset(presetId: string): void;
  toggleMod(effectId: string): void;
}

const BOARD_STEPS: Readonly<Record<string, (board: BoardActions) => void>> = {
  'bank-prev': (b) => b.bankStep(-1),
  'bank-next': (b) => b.bankStep(1),
  'classic-prev': (b) => b.classicStep(-1),
  'classic-next': (b) => b.classicStep(1),
  'slot-1': (b) => b.chooseSlot(0),
  'slot-2': (b) => b.chooseSlot(1),
  'slot-3': (b) => b.chooseSlot(2),
  'slot-4': (b) => b.chooseSlot(3),
};

/** Runs a controller's pedalboard action; false when the action is not one. */
export function runBoardAction(board: BoardActions, action: string): boolean {
  if (Object.prototype.hasOwnProperty.call(BOARD_STEPS, action)) BOARD_STEPS[action](board);
  else if (action.startsWith('preset:')) board.padPreset(action.slice('preset:'.length));
  else if (action.startsWith('effect:')) board.toggleMod(action.slice('effect:'.length));
  else return false;
  return true;
}
