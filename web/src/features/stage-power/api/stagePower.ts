import { invokeCommand, isDesktopShell, listenEvent } from '../../../lib/core';

// Requests are chained so the core sees them in the order they were made, even when one is slow.
let chain: Promise<unknown> = Promise.resolve();

export function requestStagePower(active: boolean): Promise<void> {
  if (!isDesktopShell) return Promise.resolve();
  const request = chain.then(() => invokeCommand('stage_power_perform', { active }));
  chain = request.catch(() => undefined);
  return request.then(() => undefined);
}

export function listenStagePowerProblem(handler: (problem: string | null) => void): () => void {
  if (!isDesktopShell) return () => {};
  let ended = false;
  let unlisten: (() => void) | null = null;
  Promise.resolve(
    listenEvent('stage-power-problem', (payload) => {
      if (!ended) handler(typeof payload === 'string' ? payload : null);
    }),
  ).then(
    (fn) => {
      if (ended) fn();
      else unlisten = fn;
    },
    (error: unknown) => console.error('stage-power-problem subscription', error),
  );
  return () => {
    ended = true;
    unlisten?.();
  };
}
