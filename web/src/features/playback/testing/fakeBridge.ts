// A core for the playback tests: records every command in order and answers from handlers;
// commands without a handler answer null.

import type { CommandName } from '../../../lib/core';
import type { NativeBridge } from '../api/nativeBridge';

export type Handler = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements NativeBridge {
  readonly calls: { name: string; args: Record<string, unknown> }[] = [];
  readonly logged: string[] = [];
  readonly handlers = new Map<string, Handler>();
  picked: string[] | string | null = null;

  constructor(
    readonly hasNativeCore = true,
    readonly hasFileDialog = hasNativeCore,
  ) {}

  on(name: CommandName, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  call = (async (name: string, args: unknown) => {
    const record = (args ?? {}) as Record<string, unknown>;
    this.calls.push({ name, args: record });
    const handler = this.handlers.get(name);
    return handler ? await handler(record) : null;
  }) as NativeBridge['call'];

  openFiles = async () => this.picked;

  log = (command: string, error: string) => {
    this.logged.push(`${command}: ${error}`);
  };

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  argsOf(name: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }
}
