// The window's one group: made once with the core's commands and events and the web service's
// address, read by React through its store, with the perform view's playback handler registered.

import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { invokeCommand, listenEvent, webServiceBase } from '../../../lib/core';
import { NativeLiveSocket } from '../model/liveSocket';
import type { GroupAction, QueueReadyFor } from '../model/queue';
import { GroupSession, type GroupMethod } from '../model/session';
import type { StageSessionPort } from '../model/stageGroup';
import type { GroupCore } from '../model/store';

export const coreForGroup: GroupCore = { invoke: invokeCommand, listen: listenEvent };

export interface GroupHandle extends StageSessionPort {
  session: GroupSession;
}

/** The group of the window, and the port the stage reaches it through. */
export function useGroupSession() {
  const [handle] = useState<GroupHandle>(() => {
    let playback: ((action: GroupAction) => void) | null = null;
    const session = new GroupSession(
      { core: coreForGroup, base: webServiceBase(), openSocket: (url) => new NativeLiveSocket(coreForGroup, url) },
      (action) => playback?.(action),
    );
    return {
      session,
      get snapshot() {
        return session.snapshot;
      },
      subscribe: session.subscribe,
      send: (action) => session.send(action),
      setReady: (ready, entry) => session.setReady(ready, entry),
      registerPlayback(handler) {
        playback = handler;
        return () => {
          if (playback !== handler) return;
          playback = null;
          if (!session.snapshot.master) session.setReady(false);
        };
      },
    };
  });
  const { session } = handle;
  useEffect(() => () => session.dispose(), [session]);
  const state = useSyncExternalStore(session.subscribe, () => session.snapshot);
  const sessionNumber = session.sessionNumber;
  const panel = useMemo(
    () => ({
      create: (name: string, method: GroupMethod) => session.create(name, method),
      join: (code: string, name: string, address: string | null, method: GroupMethod) =>
        session.join(code, name, address, method),
      leave: () => session.leave(),
      // Readiness given by this render's view belongs to this session only.
      setReady: (ready: boolean, entry?: QueueReadyFor | null) => session.setReady(ready, entry, sessionNumber),
    }),
    [session, sessionNumber],
  );
  return { handle, state, panel };
}
