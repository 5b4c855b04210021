// The one group of the window: the LAN channel and the internet room shown as one group, every
// outgoing transport numbered, a play held until every member is ready for its song, a start over
// both channels negotiated, and every received command filtered before the stage sees it.

import { LocalSessionChannel, type ChannelStatus } from './lan';
import type { RoomSocket } from './liveSocket';
import {
  allMembersReady,
  isTransportObject,
  localNowMs,
  readyForOfTransport,
  sameReadyFor,
  START_LEAD_MS,
  type GroupAction,
  type Participant,
  type QueueReadyFor,
  type TransportObject,
} from './queue';
import { ServerGroupChannel } from './room';
import { CommandFence, cancelGroupNative, negotiateTwoChannelStart, startGroupNative, type StartChannel } from './start';
import { Store, errorMessage, pushBounded, type GroupCore } from './store';

export type GroupMethod = 'auto' | 'wifi' | 'internet';

export interface GroupState {
  status: ChannelStatus;
  code: string | null;
  master: boolean;
  participants: Participant[];
  ready: boolean;
  transport: TransportObject | null;
  problem: string | null;
  channels: { local: boolean; server: boolean };
  localAvailable: boolean;
  localAddresses: string[];
  shareToken: string | null;
}

export const HELD_PLAY = 'Участники готовят песню к общему запуску…';
export const PREPARING_START = 'Готовим общий запуск по Wi-Fi и интернету…';
export const CHANNELS_DIFFER =
  'Не удалось объединить Wi-Fi и интернет для общего запуска. Подключите все устройства к одной группе или выберите один способ подключения.';
export const NATIVE_UNAVAILABLE = 'Общий запуск через Wi-Fi и интернет недоступен. Выберите один способ подключения.';
export const GROUP_CHANGED = 'Состав или готовность группы изменились. Повторите запуск.';
const START_FAILED = 'Не удалось согласовать запуск группы. Повторите запуск.';

const SEEN_LIMIT = 128;

/** A random six-digit code from the cryptographic source. */
export function randomRoomCode(): string {
  const [n] = crypto.getRandomValues(new Uint32Array(1));
  return String(n % 1000000).padStart(6, '0');
}

const collator = new Intl.Collator();

export function mergeParticipants(room: readonly Participant[], lan: readonly Participant[]): Participant[] {
  const merged: Participant[] = room.map((p) => ({ ...p, id: `server:${p.id}`, connection: 'server' }));
  const roomMaster = merged.find((p) => p.master);
  for (const p of lan) {
    if (p.master && roomMaster) {
      roomMaster.connection = 'both';
      roomMaster.ready = roomMaster.ready || p.ready;
    } else {
      merged.push({ ...p, id: `local:${p.id}`, connection: 'local' });
    }
  }
  return merged.sort((a, b) => (a.master === b.master ? collator.compare(a.name, b.name) : a.master ? -1 : 1));
}

interface ChannelView {
  status: ChannelStatus;
  code: string | null;
  master: boolean;
  participants: Participant[];
}

function channelSnapshot(c: ChannelView) {
  const list = [...c.participants]
    .sort((a, b) => collator.compare(a.id, b.id))
    .map((p) => [p.id, p.master, p.master ? null : p.ready, p.master ? null : (p.readyFor ?? null)]);
  return [c.status, c.code, c.master, list];
}

interface InFlight {
  id: string;
  snapshot: string;
  action: TransportObject;
  native: boolean;
  channels: StartChannel[];
  accepted: { action: GroupAction; id: string } | null;
}

export interface GroupEnv {
  core: GroupCore;
  /** The web service's base address. */
  base: string;
  openSocket: (url: string) => RoomSocket;
  fetch?: typeof fetch;
  now?: () => number;
  wallNow?: () => number;
}

const EMPTY: GroupState = {
  status: 'disconnected',
  code: null,
  master: false,
  participants: [],
  ready: false,
  transport: null,
  problem: null,
  channels: { local: false, server: false },
  localAvailable: true,
  localAddresses: [],
  shareToken: null,
};

export class GroupSession extends Store<GroupState> {
  readonly lan: LocalSessionChannel;
  readonly room: ServerGroupChannel;
  private readonly instanceId = crypto.randomUUID();
  private counter = 0;
  private session = 0;
  private lastAction: TransportObject | null = null;
  private ownReady: QueueReadyFor | null = null;
  private pending: TransportObject | null = null;
  private inFlight: InFlight | null = null;
  private seen: string[] = [];
  private fence = new CommandFence();
  private method: GroupMethod = 'auto';
  private transport: TransportObject | null = null;
  private ownProblem: string | null = null;
  private readonly now: () => number;
  private readonly unsubscribe: (() => void)[];

  constructor(
    private readonly env: GroupEnv,
    private readonly onCommand: (action: GroupAction) => void,
  ) {
    super(EMPTY);
    this.now = env.now ?? localNowMs;
    this.lan = new LocalSessionChannel(env, (a, id) => this.accept(a, id));
    this.room = new ServerGroupChannel(env, (a, id) => this.accept(a, id));
    this.unsubscribe = [this.lan.subscribe(() => this.changed()), this.room.subscribe(() => this.changed())];
  }

  /** The session a caller got its object in; readiness from an older one is ignored. */
  get sessionNumber(): number {
    return this.session;
  }

  private nextId(): string {
    this.counter += 1;
    return `${this.instanceId}:${this.counter}`;
  }

  private groupSnapshot(): string {
    return JSON.stringify([channelSnapshot(this.lan.snapshot), channelSnapshot(this.room.snapshot)]);
  }

  private reset() {
    this.cancelInFlight();
    this.session += 1;
    this.counter += 1;
    this.pending = null;
    this.ownReady = null;
    this.lastAction = null;
    this.seen = [];
    this.fence = new CommandFence();
    this.transport = null;
    this.ownProblem = null;
  }

  async create(name: string, method: GroupMethod = 'auto'): Promise<void> {
    this.reset();
    const s = this.session;
    this.method = method;
    this.refresh();
    const lan = this.lan.snapshot;
    const room = this.room.snapshot;
    const lanMaster = () => this.lan.snapshot.status === 'connected' && this.lan.snapshot.master;
    const reuse = lanMaster() ? lan.code : room.status === 'connected' && room.master ? room.code : null;
    if (method === 'wifi') {
      if (!lanMaster()) await this.lan.host(reuse ?? randomRoomCode(), name);
      return;
    }
    let roomCode: string | null = null;
    if (room.status === 'connected' && room.master && room.code) roomCode = room.code;
    else roomCode = (await this.room.create(name, reuse))?.code ?? null;
    if (this.session === s && method === 'auto' && !lanMaster()) {
      await this.lan.host(roomCode ?? reuse ?? randomRoomCode(), name);
    }
  }

  async join(code: string, name: string, address?: string | null, method: GroupMethod = 'auto'): Promise<boolean> {
    this.reset();
    const s = this.session;
    this.method = method;
    this.refresh();
    const digits = code.replace(/\D/g, '').slice(0, 6);
    if (method === 'internet') return this.room.join(digits, name);
    if (method === 'wifi' || (address ?? '').trim() !== '') return this.lan.join(digits, name, address);
    if (await this.room.join(digits, name)) return this.session === s;
    if (this.session !== s) return false;
    const joined = await this.lan.join(digits, name, null);
    return joined && this.session === s;
  }

  leave(): void {
    this.cancelInFlight();
    this.session += 1;
    this.counter += 1;
    this.pending = null;
    this.ownReady = null;
    this.lastAction = null;
    this.ownProblem = null;
    this.lan.leave();
    this.room.leave();
    this.seen = [];
    this.fence = new CommandFence();
    this.transport = null;
    this.refresh();
  }

  /** What every received command, and every action applied here, passes before the stage sees it. */
  private accept(action: GroupAction, id: string): void {
    const own = `${this.instanceId}:`;
    if (id.startsWith(own) && Number(id.slice(own.length)) < this.counter) return;
    if (!this.fence.admit(id, action)) return;
    const flight = this.inFlight;
    if (flight && flight.id === id && isTransportObject(action) && action.playing) {
      flight.accepted ??= { action, id };
      return;
    }
    if (this.seen.includes(id)) {
      if (isTransportObject(action) && sameReadyFor(readyForOfTransport(action), this.ownReady)) this.reportAgain();
      return;
    }
    pushBounded(this.seen, id, SEEN_LIMIT);
    const next = readyForOfTransport(action);
    const last = readyForOfTransport(this.lastAction);
    if ((next || last) && !sameReadyFor(next, last)) this.ownReady = null;
    if (this.pending && !sameReadyFor(readyForOfTransport(this.pending), next)) this.pending = null;
    this.lastAction = isTransportObject(action) ? action : null;
    if (isTransportObject(action)) this.transport = action;
    if (action === 'stop') this.ownProblem = null;
    this.refresh();
    this.onCommand(action);
  }

  private reportAgain() {
    const lan = this.lan.snapshot;
    const room = this.room.snapshot;
    if (lan.status === 'connected' && !lan.master) this.lan.setReady(true, this.ownReady);
    if (room.status === 'connected' && !room.master) this.room.setReady(true, this.ownReady);
  }

  /** The master drives the group; false when this device does not (the stage then plays here). */
  send(action: GroupAction): boolean {
    const state = this.state;
    if (state.status !== 'connected' || !state.master) return false;
    this.cancelInFlight();
    this.counter += 1;
    this.pending = null;
    const entry = readyForOfTransport(action);
    if (isTransportObject(action) && action.playing && entry) {
      const held =
        !sameReadyFor(entry, readyForOfTransport(this.lastAction)) ||
        !sameReadyFor(entry, this.ownReady) ||
        !allMembersReady(this.state.participants, entry);
      if (held) {
        this.pending = action;
        this.ownProblem = HELD_PLAY;
        this.refresh();
        return this.dispatch({ ...action, playing: false, executeAt: this.now() });
      }
    }
    this.ownProblem = null;
    this.refresh();
    return this.dispatch(action);
  }

  private dispatch(action: GroupAction): boolean {
    const id = this.nextId();
    const queued = isTransportObject(action) && action.playing && readyForOfTransport(action) !== null;
    if (queued && this.lan.snapshot.status === 'connected' && this.room.snapshot.status === 'connected') {
      void this.negotiate(action as TransportObject, id);
      return true;
    }
    // A queued play is applied when it comes back from a channel, at the instant every device got.
    if (!queued) this.accept(action, id);
    const lan = this.lan.send(action, id);
    const room = this.room.send(action, id);
    return lan || room;
  }

  private async negotiate(action: TransportObject, id: string): Promise<void> {
    const lan = this.lan.snapshot;
    const room = this.room.snapshot;
    const lanStart = this.lan.startChannel();
    const roomStart = this.room.startChannel();
    if (!lan.master || !room.master || !lan.code || lan.code !== room.code || !lanStart || !roomStart) {
      this.showProblem(CHANNELS_DIFFER);
      return;
    }
    const native = action.queue?.autoAdvance === true;
    if (native && (roomStart.native?.socketId === undefined || lanStart.native?.operation === undefined)) {
      this.showProblem(NATIVE_UNAVAILABLE);
      return;
    }
    const flight: InFlight = {
      id,
      snapshot: this.groupSnapshot(),
      action,
      native,
      channels: [lanStart, roomStart],
      accepted: null,
    };
    this.inFlight = flight;
    this.showProblem(PREPARING_START);
    const session = this.session;
    const counter = this.counter;
    const isCurrent = () =>
      this.session === session &&
      this.counter === counter &&
      this.inFlight === flight &&
      this.groupSnapshot() === flight.snapshot;
    try {
      if (native) {
        await startGroupNative(this.env.core, roomStart.native!.socketId!, lanStart.native!.operation!, id, action);
      } else {
        await negotiateTwoChannelStart([lanStart, roomStart], action, id, isCurrent, this.now);
      }
      if (this.inFlight !== flight) return;
      this.inFlight = null;
      this.showProblem(null);
      if (flight.accepted) this.accept(flight.accepted.action, flight.accepted.id);
    } catch (error) {
      if (this.inFlight !== flight) return;
      this.inFlight = null;
      this.undoStart(flight);
      const message = errorMessage(error);
      this.showProblem(message.trim() !== '' ? message : START_FAILED);
    }
  }

  private undoStart(flight: InFlight) {
    if (flight.native) cancelGroupNative(this.env.core, flight.id);
    for (const channel of flight.channels) {
      try {
        channel.cancel(flight.id);
      } catch {
        // a cancel never fails the caller
      }
    }
    // No member may keep a start the master gave up.
    const id = this.nextId();
    const pause: TransportObject = { ...flight.action, playing: false, executeAt: this.now() };
    this.accept(pause, id);
    this.lan.send(pause, id);
    this.room.send(pause, id);
  }

  private cancelInFlight() {
    const flight = this.inFlight;
    if (!flight) return;
    this.inFlight = null;
    this.undoStart(flight);
  }

  setReady(ready: boolean, entry?: QueueReadyFor | null, session = this.session): void {
    if (session !== this.session) return;
    const r = readyForOfTransport(this.lastAction);
    if (entry && !sameReadyFor(entry, r)) return;
    if (ready && r && !sameReadyFor(entry, r)) return;
    if (!ready) this.cancelInFlight();
    this.ownReady = ready && r ? (entry ?? null) : null;
    if (!ready && !entry) {
      this.counter += 1;
      this.pending = null;
      this.ownProblem = null;
    }
    const lan = this.lan.snapshot;
    const room = this.room.snapshot;
    if (lan.status === 'connected' && !lan.master) this.lan.setReady(ready, entry);
    if (room.status === 'connected' && !room.master) this.room.setReady(ready, entry);
    this.refresh();
    this.release();
  }

  private showProblem(text: string | null) {
    this.ownProblem = text;
    this.refresh();
  }

  /** The channel's text to show for the chosen method. */
  private channelProblem(): string | null {
    const lan = this.lan.snapshot;
    const room = this.room.snapshot;
    if (this.method === 'wifi') return lan.problem;
    if (this.method === 'internet') return room.problem;
    const connectedMember = (lan.status === 'connected' && !lan.master) || (room.status === 'connected' && !room.master);
    if (room.status === 'connected' || connectedMember) return null;
    if (room.problem) return room.problem;
    return lan.status !== 'connected' ? lan.problem : null;
  }

  private changed() {
    const flight = this.inFlight;
    if (flight && this.groupSnapshot() !== flight.snapshot) {
      this.cancelInFlight();
      this.ownProblem = GROUP_CHANGED;
    }
    this.refresh();
    this.release();
  }

  /** Sends the held play once everyone is ready for its song. */
  private release() {
    const state = this.state;
    if (state.status !== 'connected' || !state.master) {
      this.pending = null;
      return;
    }
    const play = this.pending;
    if (!play) return;
    const entry = readyForOfTransport(play);
    if (!sameReadyFor(entry, readyForOfTransport(this.lastAction)) || !sameReadyFor(entry, this.ownReady)) return;
    if (!allMembersReady(state.participants, entry)) return;
    this.pending = null;
    this.ownProblem = null;
    this.refresh();
    this.dispatch({ ...play, executeAt: this.now() + START_LEAD_MS });
  }

  private refresh() {
    const lan = this.lan.snapshot;
    const room = this.room.snapshot;
    const local = lan.status === 'connected';
    const server = room.status === 'connected';
    const status: ChannelStatus =
      local || server ? 'connected' : lan.status === 'connecting' || room.status === 'connecting' ? 'connecting' : 'disconnected';
    const master = (server && room.master) || (local && lan.master);
    const entry = readyForOfTransport(this.transport);
    this.set({
      status,
      code: server ? room.code : local ? lan.code : null,
      master,
      participants: mergeParticipants(room.participants, lan.participants),
      ready: entry ? sameReadyFor(this.ownReady, entry) : master || lan.ready || room.ready,
      transport: this.transport,
      problem: this.ownProblem ?? this.channelProblem(),
      channels: { local, server },
      localAddresses: lan.addresses,
      shareToken: room.shareToken,
    });
  }

  publishShare(token: string): boolean {
    return this.room.publishShare(token);
  }

  dispose(): void {
    this.cancelInFlight();
    for (const stop of this.unsubscribe) stop();
    this.lan.dispose();
    this.room.dispose();
  }
}
