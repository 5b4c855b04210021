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
