// A stand-in for the core in the group's unit tests: records every command, answers from a table,
// and delivers events to the listeners; names, arguments, replies and payloads are the contract's.

import type { CommandArgs, CommandParameters, CommandReply, EventPayload, LocalSessionStatus } from '../../../lib/core';
import type { GroupCommand, GroupCore, GroupEvent } from './store';

type Answer<N extends GroupCommand> = (args: CommandArgs<N>) => CommandReply<N> | Promise<CommandReply<N>>;
type Answers = { [N in GroupCommand]?: Answer<N> };
/** One recorded command: its name and its arguments. */
export type GroupCall = { [N in GroupCommand]: [N, CommandArgs<N>] }[GroupCommand];

export class FakeCore implements GroupCore {
  calls: GroupCall[] = [];
  answers: Answers = {};
  private handlers = new Map<GroupEvent, Set<(payload: never) => void>>();

  async invoke<N extends GroupCommand>(name: N, ...[args]: CommandParameters<N>): Promise<CommandReply<N>> {
    const given = (args ?? {}) as CommandArgs<N>;
    this.calls.push([name, given] as GroupCall);
    const answer = this.answers[name] as Answer<N> | undefined;
    return answer ? answer(given) : (null as CommandReply<N>);
  }

  async listen<E extends GroupEvent>(event: E, handler: (payload: EventPayload<E>) => void): Promise<() => void> {
    const set = this.handlers.get(event) ?? new Set();
    set.add(handler);
    this.handlers.set(event, set);
    return () => set.delete(handler);
  }

  emit<E extends GroupEvent>(event: E, payload: EventPayload<E>): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) (handler as (payload: EventPayload<E>) => void)(payload);
  }

  named<N extends GroupCommand>(name: N): CommandArgs<N>[] {
    return this.calls.filter((call) => call[0] === name).map((call) => call[1] as CommandArgs<N>);
  }
}

/** The LAN session's status reply: connected nowhere unless `patch` says otherwise. */
export function lanStatus(patch: Partial<LocalSessionStatus> = {}): LocalSessionStatus {
  return {
    operation: 1,
    connected: false,
    code: null,
    master: false,
    problem: null,
    addresses: [],
    clockOffset: 0,
    nativeTime: false,
    transport: null,
    ...patch,
  };
}

/** Lets pending promise callbacks run (also under fake timers). */
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}
