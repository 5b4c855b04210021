// How the audio client reaches the core: through lib/core's typed commands when the shell's
// bridge is in the page, or not at all in a plain browser. Tests hand the client a fake.

import {
  hasDesktopWindow,
  invokeCommand,
  isDesktopShell,
  openFileDialog,
  type CommandArgs,
  type CommandName,
  type CommandReply,
  type OpenDialogOptions,
} from '../../../lib/core';

export interface NativeBridge {
  /** Fixed for the life of the page. */
  readonly hasNativeCore: boolean;
  /** A file dialog exists (the desktop window; a served page has none). */
  readonly hasFileDialog: boolean;
  call<N extends CommandName>(name: N, args: CommandArgs<N>): Promise<CommandReply<N>>;
  openFiles(options: OpenDialogOptions): Promise<string | string[] | null>;
  /** Where quiet failures go. */
  log(command: string, error: string): void;
}

export const shellBridge: NativeBridge = {
  hasNativeCore: isDesktopShell,
  hasFileDialog: hasDesktopWindow,
  call: (name, args) => (invokeCommand as (n: CommandName, a: unknown) => Promise<never>)(name, args),
  openFiles: openFileDialog,
  log: (command, error) => console.error(`${command}: ${error}`),
};

/** The core fails with a text; anything else thrown on the way is turned into one. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
