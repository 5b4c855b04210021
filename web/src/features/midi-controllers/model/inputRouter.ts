// One place turns the core's input events into controller commands: while the settings dialog is
// open a message only feeds the monitor and learning; otherwise it is matched, de-bounced and
// handed on as a command with an increasing id.

import type { MidiInputMessage } from '../../../lib/core';
import {
  ControllerDebounce,
  actionFilter,
  decodeMidiInput,
  matchControllerMapping,
  type ActionFilterContext,
  type ControllerCommand,
  type MidiControllerProfile,
} from './controllers';
import type { InputEvent } from './learn';

export interface RouterContext extends ActionFilterContext {
  controllers: readonly MidiControllerProfile[];
  settingsOpen: boolean;
}

export type RouterOutput = { kind: 'input'; input: InputEvent } | { kind: 'command'; command: ControllerCommand };

export class ControllerInputRouter {
  private readonly debounce = new ControllerDebounce();
  private inputId = 0;
  private commandId = 0;

  receive(payload: MidiInputMessage, context: RouterContext, now: number): RouterOutput | null {
    const message = decodeMidiInput(payload);
    if (!message) return null;
    if (context.settingsOpen) return { kind: 'input', input: { id: ++this.inputId, message } };
    const match = matchControllerMapping(context.controllers, message, actionFilter(context));
    if (!match || !this.debounce.accept(message, match, now)) return null;
    return { kind: 'command', command: { id: ++this.commandId, action: match.action, trigger: match.trigger } };
  }
}
