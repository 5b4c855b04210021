// Who decides a transport intent: this device alone (the local authority, every intent played
// here), or a group, where the master announces the transport to everyone and a member follows.
// The player asks the authority before every intent; the decision itself is pure.

import type { Track } from '../../../project';

export type Role = 'local' | 'member' | 'master' | 'connecting';

export type Intent = 'playPause' | 'stop' | 'seek' | 'stepSong' | 'stepBlock' | 'toStart' | 'autoAdvance' | 'songEnd';

export type Decision =
  /** Played here; `withdraw` first leaves the group's current transport. */
  | { kind: 'here'; withdraw?: boolean }
  /** Nothing here, with the reason to show when there is one. */
  | { kind: 'refuse'; message?: string }
  /** The master announces it to the group; played here only when the announcement could not be sent and `orHere`. */
  | { kind: 'announce'; orHere: boolean }
  /** The song stops here and the master decides what comes next. */
  | { kind: 'halt' };

/** What a decision reads of the transport. */
export interface IntentView {
  playing: boolean;
}

export interface StageAuthority {
  role(): Role;
  decide(intent: Intent, view: IntentView): Decision;
  /** The transport the master announces; false when it could not be sent. */
  announce(track: Track, position: number, playing: boolean): Promise<boolean>;
  withdraw(): void;
  /** This device's readiness for the group's current transport. */
  setReady(ready: boolean): void;
}

const HERE: Decision = { kind: 'here' };

/** The rules by role; `problem` is the text shown while the group reconnects. */
export function decideByRole(role: Role, intent: Intent, view: IntentView, problem: string): Decision {
  if (role === 'local') return HERE;
  const member = role === 'member';
  switch (intent) {
    case 'playPause':
      if (member && !view.playing) return { kind: 'refuse' };
      if (role === 'connecting' && !view.playing) return { kind: 'refuse', message: problem };
      return role === 'master' ? { kind: 'announce', orHere: true } : HERE;
    case 'stop':
    case 'seek':
    case 'stepBlock':
      return role === 'master' ? { kind: 'announce', orHere: false } : HERE;
    case 'toStart':
      if (member) return { kind: 'refuse' };
      return role === 'master' ? { kind: 'announce', orHere: false } : HERE;
    case 'stepSong':
      return member ? { kind: 'refuse' } : { kind: 'here', withdraw: true };
    case 'autoAdvance':
      return member ? { kind: 'refuse' } : HERE;
    case 'songEnd':
      return member ? { kind: 'halt' } : HERE;
  }
}

/** This device alone: every intent is played here. */
export const localAuthority: StageAuthority = {
  role: () => 'local',
  decide: () => HERE,
  announce: () => Promise.resolve(false),
  withdraw() {},
  setReady() {},
};

/** A group as the stage sees it: its connection, whether this device leads, and the master's transports. */
export interface GroupPort {
  state(): { status: 'connected' | 'connecting' | 'disconnected'; master: boolean; problem: string | null };
  sendTransport(track: Track, position: number, playing: boolean): Promise<boolean>;
  withdraw(): void;
  setReady(ready: boolean): void;
}

/** The authority of a group: decisions by this device's role in it. */
export function groupAuthority(group: GroupPort, reconnecting: () => string): StageAuthority {
  const role = (): Role => {
    const { status, master } = group.state();
    if (status === 'disconnected') return 'local';
    if (status === 'connecting') return 'connecting';
    return master ? 'master' : 'member';
  };
  return {
    role,
    decide: (intent, view) => decideByRole(role(), intent, view, group.state().problem ?? reconnecting()),
    announce: (track, position, playing) => group.sendTransport(track, position, playing),
    withdraw: () => group.withdraw(),
    setReady: (ready) => group.setReady(ready),
  };
}
