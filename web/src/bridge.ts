// Placeholder for the desktop shell's bridge; the shell's own module replaces this file.
// Outside the shell nothing is sent: commands reject and subscriptions are empty.

export type UnlistenFn = () => void;

export const isDesktopShell = false;

export function invoke<T>(cmd: string, _args?: Record<string, unknown>): Promise<T> {
  return Promise.reject(`${cmd}: no desktop shell`);
}

export function listen<T>(_event: string, _handler: (payload: T) => void): Promise<UnlistenFn> {
  return Promise.resolve(() => {});
}
