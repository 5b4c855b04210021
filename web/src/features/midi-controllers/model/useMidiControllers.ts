import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { invokeCommand, isDesktopShell, listenEvent, type MidiPortStatus } from '../../../lib/core';
import {
  controllerPorts,
  isMidiCueAction,
  isSongPedal,
  loadControllerProfiles,
  saveControllerProfiles,
  type ControllerCommand,
  type MidiControllerProfile,
} from './controllers';
import { ControllerInputRouter, type RouterContext } from './inputRouter';
import type { InputEvent } from './learn';

export const PORT_SYNC_MS = 1000;

/** A controller action as playback and the stage take it: fire on press, let go on release. */
export interface ControllerActionEvent {
  id: string;
  action: string;
  trigger: 'press' | 'release';
}

export interface ControllerLink {
  subscribe(handler: (action: ControllerActionEvent) => void): () => void;
}

export interface MidiControllersOptions {
  pedalboardMode: 'classic' | 'banks';
  manualCueIds: ReadonlySet<string>;
  settingsOpen: boolean;
}

export interface MidiControllers {
  controllers: MidiControllerProfile[];
  setControllers: (list: MidiControllerProfile[]) => void;
  statuses: MidiPortStatus[];
  /** port:connected pairs; changes whenever a port connects or disconnects. */
  connectionKey: string;
  command: ControllerCommand | null;
  lastInput: InputEvent | null;
  link: ControllerLink;
}

// Only the manual cue latch cares about a release; every other action simply fires.
function toActionEvent(command: ControllerCommand): ControllerActionEvent {
  const latch = isSongPedal(command.action) || isMidiCueAction(command.action);
  return {
    id: String(command.id),
    action: command.action,
    trigger: latch && command.trigger === 'release' ? 'release' : 'press',
  };
}

const sameStatuses = (a: readonly MidiPortStatus[], b: readonly MidiPortStatus[]) =>
  a.length === b.length &&
  a.every((s, i) => s.portName === b[i].portName && s.connected === b[i].connected && s.error === b[i].error);

async function syncInputPorts(portNames: string[]): Promise<MidiPortStatus[]> {
  if (!isDesktopShell) return portNames.map((portName) => ({ portName, connected: false, error: 'browser: n/a' }));
  try {
    const reply = await invokeCommand('midi_sync_input_ports', { portNames });
    return Array.isArray(reply) ? reply : [];
  } catch (error) {
    const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
    return portNames.map((portName) => ({ portName, connected: false, error: text }));
  }
}

export function useMidiControllers({ pedalboardMode, manualCueIds, settingsOpen }: MidiControllersOptions): MidiControllers {
  const [controllers, setControllersState] = useState(loadControllerProfiles);
  const [statuses, setStatuses] = useState<MidiPortStatus[]>([]);
  const [command, setCommand] = useState<ControllerCommand | null>(null);
  const [lastInput, setLastInput] = useState<InputEvent | null>(null);
  const handlers = useRef(new Set<(action: ControllerActionEvent) => void>());
  const router = useRef(new ControllerInputRouter()).current;
  const context = useRef<RouterContext>({ controllers, settingsOpen, pedalboardMode, manualCueIds });
  context.current = { controllers, settingsOpen, pedalboardMode, manualCueIds };

  const setControllers = useCallback((list: MidiControllerProfile[]) => {
    saveControllerProfiles(list);
    setControllersState(list);
  }, []);

  const portKey = controllerPorts(controllers).join('\n');
  useEffect(() => {
    const ports = portKey ? portKey.split('\n') : [];
    let running = false;
    let stopped = false;
    const pass = async () => {
      if (running) return;
      running = true;
      try {
        const next = await syncInputPorts(ports);
        if (!stopped) setStatuses((old) => (sameStatuses(old, next) ? old : next));
      } finally {
        running = false;
      }
    };
    void pass();
    // With no controller ports one pass closes what was open; there is nothing to keep alive.
    const timer = ports.length > 0 ? setInterval(() => void pass(), PORT_SYNC_MS) : undefined;
    return () => {
      stopped = true;
      if (timer) clearInterval(timer);
    };
  }, [portKey]);

  useEffect(() => {
    if (!isDesktopShell) return;
    let unlisten: (() => void) | null = null;
    let gone = false;
    listenEvent('midi-input-message', (payload) => {
      const out = router.receive(payload, context.current, performance.now());
      if (!out) return;
      if (out.kind === 'input') {
        setLastInput(out.input);
        return;
      }
      setCommand(out.command);
      const event = toActionEvent(out.command);
      for (const handler of handlers.current) handler(event);
    })
      .then((off) => {
        if (gone) off();
        else unlisten = off;
      })
      .catch((error: unknown) => console.error('[MIDI controllers] input events unavailable', error));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [router]);

  const link = useMemo<ControllerLink>(
    () => ({
      subscribe(handler) {
        handlers.current.add(handler);
        return () => handlers.current.delete(handler);
      },
    }),
    [],
  );

  const connectionKey = statuses.map((s) => `${s.portName}:${s.connected}`).join('|');
  return { controllers, setControllers, statuses, connectionKey, command, lastInput, link };
}
