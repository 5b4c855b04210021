// A core for the companion and preset tests: records every command in order and answers from
// handlers; commands without a handler answer null.

import type { CommandName } from '../../../lib/core';
import type { CommandBridge } from '../api/bridge';

export type Handler = (args: Record<string, unknown>) => unknown;

export class FakeCommands implements CommandBridge {
  readonly calls: { name: string; args: Record<string, unknown> }[] = [];
  readonly logged: string[] = [];
  readonly handlers = new Map<string, Handler>();

  constructor(readonly hasNativeCore = true) {}

  on(name: CommandName, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  call = (async (name: string, args: unknown) => {
    const record = (args ?? {}) as Record<string, unknown>;
    this.calls.push({ name, args: record });
    const handler = this.handlers.get(name);
    return handler ? await handler(record) : null;
  }) as CommandBridge['call'];

  log = (tag: string, message: string) => {
    this.logged.push(`${tag} ${message}`);
  };

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  argsOf(name: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }
}

/** A promise settled from outside. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
