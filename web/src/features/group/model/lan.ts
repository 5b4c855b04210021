// The group on the local network, through the core's LAN session: host or join, follow the session's
// events, translate every instant between this page's clock and the core's, pass received commands
// to the controller, report readiness, and as master send transports and offer the start channel.

import {
  ClockSampleEstimator,
  isTransportObject,
  localNowMs,
  readyForOfTransport,
  sameReadyFor,
  type GroupAction,
  type Participant,
  type QueueReadyFor,
  type TransportObject,
} from './queue';
import type { StartChannel } from './start';
import { Store, errorMessage, pushBounded, type GroupCore } from './store';

export type ChannelStatus = 'disconnected' | 'connecting' | 'connected';

export interface LanState {
  status: ChannelStatus;
  code: string | null;
  master: boolean;
  ready: boolean;
  participants: Participant[];
  addresses: string[];
  problem: string | null;
}

export const LAN_CLOCK_FAILED = 'Не удалось сверить часы локальной группы. Повторите подключение.';
export const LAN_NOT_FOUND = 'Группа в локальной сети не найдена. Проверьте код и подключение обоих устройств к одной сети.';
export const LAN_RECONNECTING = 'Локальная связь потеряна. Восстанавливаем подключение…';
export const LAN_RECONNECTED = 'Связь восстановлена. Повторно подготовьте группу перед запуском.';
const LAN_PREPARE_AGAIN = 'Повторно подготовьте группу перед запуском.';
const LAN_QUEUE_ABORTED = 'Автоматические переходы группы отменены.';
const LAN_LOST = 'Локальная связь с мастером прервана.';

const EARLY_LIMIT = 64;

/** Native clock minus this page's clock, from the best of the recent probes. */
export class LanClockMapper {
  offset = 0;
  private estimator = new ClockSampleEstimator();

  sample(sent: number, received: number, native: number): boolean {
    const offset = this.estimator.sample(sent, received, native);
    if (offset === null) return false;
    this.offset = offset;
    return true;
  }

  incoming(action: GroupAction): GroupAction {
    return isTransportObject(action) ? { ...action, executeAt: action.executeAt - this.offset } : action;
  }

  outgoing(action: GroupAction): GroupAction {
    return isTransportObject(action) ? { ...action, executeAt: action.executeAt + this.offset } : action;
  }

  nativeDeadline(ms: number): number {
    return ms + this.offset;
  }

  async calibrate(read: () => Promise<unknown>, now: () => number = localNowMs): Promise<void> {
    const t0 = now();
    const reply = (await read()) as { nowMs?: unknown } | null;
    const native = typeof reply?.nowMs === 'number' ? reply.nowMs : NaN;
    if (!this.sample(t0, now(), native)) throw new Error(LAN_CLOCK_FAILED);
  }
}

export function lanErrorText(error: unknown, kind: 'host' | 'join'): string {
  const message = errorMessage(error);
  if (/already in use/i.test(message) || message.includes('уже использует другая копия')) {
    return 'Не удалось открыть локальную комнату. Закройте другую копию Gigwarden и повторите попытку.';
  }
  if (message.includes('Введите адрес в формате') || message.includes('Согласуется запуск группы')) return message;
  return kind === 'host'
    ? 'Не удалось открыть локальную комнату. Проверьте разрешение Gigwarden на доступ к локальной сети.'
    : 'Не удалось подключиться по локальной сети. Убедитесь, что оба устройства находятся в одной сети.';
}

interface SessionEvent {
  type?: unknown;
  operation?: unknown;
  [key: string]: unknown;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** A received action of a recognised shape; anything else from the network is dropped. */
export function readAction(v: unknown): GroupAction | null {
  if (v === 'play' || v === 'stop') return v;
  if (!isTransportObject(v)) return null;
  const a = v as unknown as Record<string, unknown>;
  const ok =
    typeof a.trackId === 'string' &&
    typeof a.position === 'number' &&
    typeof a.playing === 'boolean' &&
    typeof a.rate === 'number' &&
    typeof a.executeAt === 'number';
  if (!ok) return null;
  const action = { ...v };
  delete action.nativeApplied;
  return action;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export function readParticipants(v: unknown, connection: Participant['connection']): Participant[] {
  if (!Array.isArray(v)) return [];
  return v.filter(isRecord).map((p) => ({
    id: String(p.id ?? ''),
    name: typeof p.name === 'string' ? p.name : '',
    master: p.master === true,
    ready: p.ready === true,
    readyFor: isRecord(p.readyFor) ? (p.readyFor as unknown as QueueReadyFor) : null,
    ...(typeof p.connected === 'boolean' ? { connected: p.connected } : {}),
    connection,
  }));
}

const DISCONNECTED: LanState = {
  status: 'disconnected',
  code: null,
  master: false,
  ready: false,
  participants: [],
  addresses: [],
  problem: null,
};

export interface ChannelEnv {
  core: GroupCore;
  now?: () => number;
  wallNow?: () => number;
}

export class LocalSessionChannel extends Store<LanState> {
  private connected = false;
  private lastReady: QueueReadyFor | null = null;
  private wallOffset = 0;
  private nativeTime = false;
  private mapper = new LanClockMapper();
  private attempt = 0;
  private operation: number | null = null;
  private early: SessionEvent[] = [];
  private left = false;
  private reconnecting = false;
  private unlisten: (() => void) | null = null;
  private disposed = false;
  private readonly core: GroupCore;
  private readonly now: () => number;
  private readonly wallNow: () => number;

  constructor(
    env: ChannelEnv,
    private readonly onCommand: (action: GroupAction, id: string) => void,
  ) {
    super(DISCONNECTED);
    this.core = env.core;
    this.now = env.now ?? localNowMs;
    this.wallNow = env.wallNow ?? Date.now;
    void env.core
      .listen('local-session-event', (payload) => this.intake(payload))
      .then((stop) => (this.disposed ? stop() : (this.unlisten = stop)))
      .catch(() => {});
  }

  host(code: string, name: string): Promise<boolean> {
    return this.open('host', code, name, () => this.core.invoke('local_session_host', { code, name }));
  }

  join(code: string, name: string, address?: string | null): Promise<boolean> {
    const trimmed = (address ?? '').trim();
    return this.open('join', code, name, () =>
      this.core.invoke('local_session_join', { code, name, address: trimmed === '' ? null : trimmed }),
    );
  }

  private async open(kind: 'host' | 'join', _code: string, name: string, call: () => Promise<unknown>): Promise<boolean> {
    const attempt = ++this.attempt;
    this.connected = false;
    this.lastReady = null;
    this.operation = null;
    this.early = [];
    this.left = false;
    this.set({ status: 'connecting', problem: null });
    try {
      await this.mapper.calibrate(() => this.core.invoke('local_session_clock'), this.now);
      if (attempt !== this.attempt) return false;
      const reply = await call();
      if (attempt !== this.attempt) return false;
      const connected = this.applyStatus(reply, kind === 'host' ? name : null);
      return connected;
    } catch (error) {
      if (attempt === this.attempt) this.set({ ...DISCONNECTED, problem: lanErrorText(error, kind) });
      return false;
    }
  }

  private applyStatus(raw: unknown, hostName: string | null): boolean {
    const reply = isRecord(raw) ? raw : {};
    const connected = reply.connected === true;
    const master = connected && reply.master === true;
    this.reconnecting = false;
    this.connected = connected;
    this.lastReady = null;
    this.wallOffset = typeof reply.clockOffset === 'number' && Number.isFinite(reply.clockOffset) ? reply.clockOffset : 0;
    this.nativeTime = reply.nativeTime === true;
    this.operation = connected && typeof reply.operation === 'number' ? reply.operation : null;
    const addresses = master && Array.isArray(reply.addresses) ? reply.addresses.filter((a) => typeof a === 'string') : [];
    let problem = text(reply.problem);
    if (problem === null && !connected) problem = LAN_NOT_FOUND;
    const patch: Partial<LanState> = {
      status: connected ? 'connected' : 'disconnected',
      code: connected ? text(reply.code) : null,
      master,
      ready: master,
      addresses,
      problem,
    };
    if (!connected) patch.participants = [];
    if (connected && hostName !== null && master) {
      patch.participants = [{ id: 'lan-master', name: hostName, master: true, ready: true, readyFor: null, connection: 'local' }];
    }
    this.set(patch);
    const transport = connected && isRecord(reply.transport) ? reply.transport : null;
    if (transport && isRecord(transport.queue_abort)) {
      this.set({ problem: text(transport.queue_abort.message), ready: false });
    } else if (transport) {
      const action = readAction(transport.action);
      const id = transport.command_id;
      if (action && typeof id === 'string') {
        this.lastReady = readyForOfTransport(action);
        this.onCommand(this.nativeTime ? this.mapper.incoming(action) : this.fromWall(action), id);
      }
    }
    if (connected) {
      const replay = this.early.filter((e) => e.operation === this.operation);
      this.early = [];
      for (const event of replay) this.handle(event);
    } else {
      this.early = [];
    }
    return connected;
  }

  private fromWall(action: GroupAction): GroupAction {
    if (!isTransportObject(action)) return action;
    return { ...action, executeAt: action.executeAt - this.wallOffset + this.now() - this.wallNow() };
  }

  private intake(event: SessionEvent): void {
    if (this.left || this.disposed || !isRecord(event)) return;
    if (this.operation === null) {
      if (typeof event.operation === 'number') pushBounded(this.early, event, EARLY_LIMIT);
      return;
    }
    if (event.operation !== this.operation) return;
    this.handle(event);
  }

  private handle(event: SessionEvent): void {
    const message = text(event.message);
    const abort = isRecord(event.queue_abort) ? event.queue_abort : null;
    if (abort || event.type === 'queue_aborted') {
      this.lastReady = null;
      this.set({ ready: false, problem: text(abort?.message) ?? message ?? LAN_QUEUE_ABORTED });
      return;
    }
    switch (event.type) {
      case 'reconnecting':
        this.reconnecting = true;
        this.connected = false;
        this.lastReady = null;
        this.set({ status: 'connecting', ready: false, participants: [], problem: LAN_RECONNECTING });
        return;
      case 'reconnected':
        this.connected = true;
        this.lastReady = null;
        this.set({
          status: 'connected',
          ...(text(event.code) ? { code: text(event.code) } : {}),
          ready: false,
          problem: message ?? LAN_RECONNECTED,
        });
        return;
      case 'recovery_snapshot':
        this.lastReady = null;
        this.set({ ready: false, problem: message ?? LAN_PREPARE_AGAIN });
        return;
      case 'participants':
        this.set({ participants: readParticipants(event.participants, 'local') });
        return;
      case 'command':
        this.command(event);
        return;
      case 'disconnected':
        this.connected = false;
        this.lastReady = null;
        this.set({ ...DISCONNECTED, problem: this.left ? null : (message ?? LAN_LOST) });
        return;
    }
  }

  private command(event: SessionEvent): void {
    const parsed = readAction(event.action);
    const id = event.command_id;
    if (!parsed || typeof id !== 'string') return;
    if (this.reconnecting) {
      this.reconnecting = false;
      this.set({ problem: null });
    }
    let action = event.native_clock === true ? this.mapper.incoming(parsed) : this.fromWall(parsed);
    if (isTransportObject(action) && Number.isSafeInteger(event.native_applied)) {
      action = { ...action, nativeApplied: event.native_applied as number };
    }
    const r = readyForOfTransport(action);
    if ((r || this.lastReady) && !sameReadyFor(r, this.lastReady)) this.set({ ready: false });
    this.lastReady = r;
    this.onCommand(action, id);
  }

  setReady(ready: boolean, entry?: QueueReadyFor | null): void {
    if (!this.connected || this.state.master) return;
    if (entry && !sameReadyFor(entry, this.lastReady)) return;
    if (ready && this.lastReady && !sameReadyFor(entry, this.lastReady)) return;
    this.set({ ready });
    this.core
      .invoke('local_session_ready', { ready, readyFor: ready ? (entry ?? null) : null })
      .catch((error: unknown) => this.set({ problem: errorMessage(error) }));
  }

  send(action: GroupAction, id: string): boolean {
    if (!this.connected || !this.state.master) return false;
    this.core
      .invoke('local_session_send', { action: this.mapper.outgoing(action), commandId: id })
      .catch((error: unknown) => this.set({ problem: errorMessage(error) }));
    return true;
  }

  startChannel(): StartChannel | null {
    const operation = this.operation;
    if (!this.connected || !this.state.master || operation === null) return null;
    return {
      native: { operation },
      prepare: async (action: TransportObject, id: string) => {
        await this.core.invoke('local_session_prepare_start', { action: this.mapper.outgoing(action), commandId: id, operation });
      },
      commit: async (id: string, instant: number) => {
        await this.core.invoke('local_session_commit_start', {
          commandId: id,
          executeAt: this.mapper.nativeDeadline(instant),
          operation,
        });
      },
      cancel: (id: string) => {
        this.core.invoke('local_session_cancel_start', { commandId: id, operation }).catch(() => {});
      },
    };
  }

  leave(): void {
    this.connected = false;
    this.lastReady = null;
    this.attempt += 1;
    this.operation = null;
    this.early = [];
    this.left = true;
    this.core.invoke('local_session_leave').catch(() => {});
    this.set(DISCONNECTED);
  }

  dispose(): void {
    this.disposed = true;
    this.attempt += 1;
    this.unlisten?.();
    this.core.invoke('local_session_leave').catch(() => {});
  }
}
