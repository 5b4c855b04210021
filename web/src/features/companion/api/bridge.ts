// How the companion and preset senders reach the core: lib/core's typed commands inside the
// desktop shell, nothing at all in a plain browser. Tests hand in a fake.

import { invokeCommand, isDesktopShell, type CommandArgs, type CommandName, type CommandReply } from '../../../lib/core';

export interface CommandBridge {
  /** Fixed for the life of the page. */
  readonly hasNativeCore: boolean;
  call<N extends CommandName>(name: N, args: CommandArgs<N>): Promise<CommandReply<N>>;
  /** Where logged failures and browser-only sends go. */
  log(tag: string, message: string): void;
}

export const shellCommands: CommandBridge = {
  hasNativeCore: isDesktopShell,
  call: (name, args) => (invokeCommand as (n: CommandName, a: unknown) => Promise<never>)(name, args),
  log: (tag, message) => console.error(`${tag} ${message}`),
};

/** The core fails with a text; anything else thrown on the way is turned into one. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
