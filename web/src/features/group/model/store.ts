// A small observable state that React reads through useSyncExternalStore, the group's port to the core,
// and small helpers its channels share.

import type { CommandName, CommandParameters, CommandReply, EventName, EventPayload, UnlistenFn } from '../../../lib/core';

export class Store<S extends object> {
  private listeners = new Set<() => void>();

  constructor(protected state: S) {}

  get snapshot(): S {
    return this.state;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  protected set(patch: Partial<S>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }
}

/** The commands the group sends: the LAN session's, the live socket's and the core's group start. */
export type GroupCommand = Extract<
  CommandName,
  `local_session_${string}` | `native_live_socket_${string}` | 'native_group_start' | 'native_group_start_cancel'
>;
export type GroupEvent = Extract<EventName, 'local-session-event' | 'native-live-socket'>;

/** The core's commands and events as the group channels use them, typed by the contract; tests give a fake. */
export interface GroupCore {
  invoke<N extends GroupCommand>(name: N, ...args: CommandParameters<N>): Promise<CommandReply<N>>;
  listen<E extends GroupEvent>(event: E, handler: (payload: EventPayload<E>) => void): Promise<UnlistenFn>;
}

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}

/** A list that keeps its newest `limit` items. */
export function pushBounded<T>(list: T[], item: T, limit: number): void {
  list.push(item);
  if (list.length > limit) list.splice(0, list.length - limit);
}
