// Learning a binding from the button the musician presses. A press is bound at once; the learning
// then waits up to 2.5 s for the same control's release, so that a switch which reports its release
// can drive hold and toggle actions.

import type { DecodedMidiInput, MidiControllerProfile } from './controllers';

export const LEARN_RELEASE_MS = 2500;

export interface InputEvent {
  id: number;
  message: DecodedMidiInput;
}

export interface LearnState {
  controllerId: string;
  mappingId: string;
  /** The last input id seen when learning began (or the accepted press). */
  sinceId: number;
  first: DecodedMidiInput | null;
  firstAt: number;
}

export function startLearn(controllerId: string, mappingId: string, lastInputId: number): LearnState {
  return { controllerId, mappingId, sinceId: lastInputId, first: null, firstAt: 0 };
}

export function learnExpired(learn: LearnState | null, now: number): boolean {
  return !!learn?.first && now - learn.firstAt >= LEARN_RELEASE_MS;
}

export interface LearnOutcome {
  controllers: MidiControllerProfile[];
  learn: LearnState | null;
  /** False when the input changed nothing. */
  changed: boolean;
}

export function learnFromInput(
  controllers: MidiControllerProfile[],
  learn: LearnState,
  input: InputEvent,
  now: number,
): LearnOutcome {
  const unchanged = { controllers, learn, changed: false };
  if (input.id <= learn.sinceId) return unchanged;
  const controller = controllers.find((c) => c.id === learn.controllerId);
  if (!controller || !controller.mappings.some((m) => m.id === learn.mappingId)) {
    return { controllers, learn: null, changed: false };
  }
  const message = input.message;
  const { first } = learn;
  const pc = message.messageType === 'programChange';
  if (controller.portName && controller.portName !== message.portName) return unchanged;
  if (first) {
    const same =
      first.messageType === message.messageType && first.number === message.number && first.channel === message.channel;
    if (!same || message.value !== 0) return unchanged;
  } else if (message.value === 0 && !pc) {
    return unchanged;
  }
  const binding = { messageType: message.messageType, channel: message.channel, number: message.number };
  const next = controllers.map((c) =>
    c.id !== controller.id
      ? c
      : {
          ...c,
          portName: c.portName || message.portName,
          mappings: c.mappings.map((m) => (m.id === learn.mappingId ? { ...m, binding, supportsRelease: !!first } : m)),
        },
  );
  const waitForRelease = !first && !pc;
  return {
    controllers: next,
    learn: waitForRelease ? { ...learn, sinceId: input.id, first: message, firstAt: now } : null,
    changed: true,
  };
}
