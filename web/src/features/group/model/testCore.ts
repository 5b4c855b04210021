// A stand-in for the core in the group's unit tests: records every command, answers from a table,
// and delivers events to the listeners.

import type { GroupCore } from './store';

type Answer = (args: Record<string, unknown>) => unknown;

export class FakeCore implements GroupCore {
  calls: [string, Record<string, unknown>][] = [];
  answers: Record<string, Answer> = {};
  private handlers = new Map<string, Set<(payload: unknown) => void>>();

  async invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push([name, args]);
    const answer = this.answers[name];
    return answer ? answer(args) : null;
  }

  async listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    const set = this.handlers.get(event) ?? new Set();
    set.add(handler);
    this.handlers.set(event, set);
    return () => set.delete(handler);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler(payload);
  }

  named(name: string): Record<string, unknown>[] {
    return this.calls.filter(([n]) => n === name).map(([, args]) => args);
  }
}

/** Lets pending promise callbacks run (also under fake timers). */
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}
