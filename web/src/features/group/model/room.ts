// The group in a room of the web service: make or join a room, speak its messages over the core's
// live socket, measure the server's clock and convert instants with it, pass received commands to the
// controller, report readiness, and as master send transports, shares and the start channel.

import { readAction, readParticipants, type ChannelStatus } from './lan';
import type { RoomSocket } from './liveSocket';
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
import { CommandFence, StartRequestRegistry, type StartChannel } from './start';
import { Store, errorMessage, pushBounded } from './store';

export interface RoomState {
  status: ChannelStatus;
  code: string | null;
  master: boolean;
  ready: boolean;
  participants: Participant[];
  problem: string | null;
  shareToken: string | null;
}

export const ROOM_RECONNECTED = 'Связь восстановлена. Повторно подготовьте группу перед запуском.';
export const ROOM_RECOVERED = 'Сервер перезапущен. Подготовьте группу заново. Для передачи репертуара создайте новую ссылку.';
export const ROOM_RECONNECTING = 'Связь с группой потеряна. Восстанавливаем подключение…';
const ROOM_NO_WELCOME = 'Сервер не подтвердил подключение. Проверьте интернет и повторите попытку.';
const ROOM_SOCKET_ERROR = 'Не удалось подключиться через интернет. Проверьте соединение и повторите попытку.';
const ROOM_LOST = 'Подключение к группе потеряно. Войдите снова по коду комнаты.';
const ROOM_NOT_FOUND = 'Комната не найдена. Проверьте шестизначный код.';
const ROOM_UNAVAILABLE = 'Сервер групп временно недоступен. Повторите попытку позже.';
const ROOM_INCOMPLETE = 'Сервер групп вернул неполный ответ. Повторите попытку.';
const CHANNEL_NOT_READY = 'Канал группы ещё не готов к согласованию запуска.';
const CHANNEL_CHANGED = 'Подключение группы изменилось.';

const HEX64 = /^[0-9a-f]{64}$/;
const WELCOME_LIMIT_MS = 10000;
const PROBE_GAP_MS = 100;
const PROBE_EVERY_MS = 10000;
const HELD_INCOMING = 8;

/** 24 random bytes from the platform's cryptographic source, as 48 lower-case hex characters. */
export function randomMasterToken(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(24));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function roomSocketUrl(base: string, code: string, name: string, token: string | null, page = window.location.href) {
  const url = new URL(`${base.replace(/\/+$/, '')}/live-sessions/ws`, page);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  url.search = '';
  url.searchParams.set('code', code);
  url.searchParams.set('name', name);
  url.searchParams.set('start_protocol', '2');
  if (token) url.searchParams.set('master_token', token);
  return url.toString();
}

export function roomErrorText(error: unknown): string {
  const name = typeof error === 'object' && error !== null ? (error as { name?: unknown }).name : undefined;
  if (name === 'SecurityError') return 'Подключение группы заблокировано приложением. Обновите Gigwarden.';
  if (name === 'AbortError' || name === 'TimeoutError') return 'Сервер групп не ответил. Проверьте интернет и повторите попытку.';
  if (error instanceof TypeError) return 'Не удалось связаться с сервером. Проверьте интернет и повторите попытку.';
  const message = error === undefined || error === null ? '' : errorMessage(error);
  return message.trim() !== '' ? message : 'Не удалось связаться с сервером групп. Повторите попытку.';
}

const isStopLike = (action: GroupAction) => action === 'stop' || (isTransportObject(action) && !action.playing);

/** After a reconnect only a live stop or pause is taken until the master has settled the group again. */
export class RoomCommandGate {
  waiting = false;
  private seen: string[] = [];
  readonly fence = new CommandFence();

  disconnect(): void {
    this.waiting = true;
  }

  retire(runId: string): void {
    if (!this.seen.includes(runId)) pushBounded(this.seen, runId, 256);
    this.fence.admit(runId, {
      type: 'transport',
      trackId: '',
      position: 0,
      playing: false,
      rate: 1,
      executeAt: 0,
      cancelledStart: runId,
    });
  }

  accept(id: string, action: GroupAction, snapshot: boolean): boolean {
    if (this.seen.includes(id)) return false;
    if (this.waiting && (snapshot || !isStopLike(action))) {
      pushBounded(this.seen, id, 256);
      this.fence.admit(id, action);
      return false;
    }
    if (!this.fence.admit(id, action)) return false;
    pushBounded(this.seen, id, 256);
    this.waiting = false;
    return true;
  }
}

const DISCONNECTED: RoomState = {
  status: 'disconnected',
  code: null,
  master: false,
  ready: false,
  participants: [],
  problem: null,
  shareToken: null,
};

interface Held {
  action: TransportObject;
  id: string;
  snapshot: boolean;
  nativeApplied: unknown;
  queueAbort: unknown;
}

type Message = Record<string, unknown>;

export interface RoomEnv {
  base: string;
  openSocket: (url: string) => RoomSocket;
  fetch?: typeof fetch;
  now?: () => number;
}

export class ServerGroupChannel extends Store<RoomState> {
  private socket: RoomSocket | null = null;
  private connection = 0;
  private gate = new RoomCommandGate();
  private estimator = new ClockSampleEstimator();
  private serverOffset = 0;
  private clockKnown = false;
  private probes: number[] = [];
  private probeCount = 0;
  private probeTimer: ReturnType<typeof setTimeout> | null = null;
  private participantId: unknown = null;
  private coordinated = false;
  private nativeProtocol = 0;
  private heldOut: { action: GroupAction; id: string }[] = [];
  private heldIn: Held[] = [];
  private applied: string[] = [];
  private masterTokens = new Map<string, string>();
  private registry = new StartRequestRegistry();
  private lastReady: QueueReadyFor | null = null;
  private aborted: string[] = [];
  private currentRun: string | null = null;
  private left = false;
  private welcomed = false;
  private lastError: string | null = null;
  private creation: AbortController | null = null;
  private readonly now: () => number;
  private readonly fetcher: typeof fetch;

  constructor(
    private readonly env: RoomEnv,
    private readonly onCommand: (action: GroupAction, id: string) => void,
  ) {
    super(DISCONNECTED);
    this.now = env.now ?? localNowMs;
    this.fetcher = env.fetch ?? ((input, init) => window.fetch(input, init));
  }

  async create(name: string, code?: string | null): Promise<{ code: string } | null> {
    const connection = ++this.connection;
    this.creation?.abort();
    this.set({ status: 'connecting', problem: null });
    const wanted = code ? code.replace(/\D/g, '').slice(0, 6) : null;
    let body: Message = {};
    if (wanted) {
      const token = this.masterTokens.get(wanted) ?? randomMasterToken();
      this.masterTokens.set(wanted, token);
      body = { code: wanted, master_token: token };
    }
    const limits = wanted ? [18000] : [10000, 18000];
    try {
      let response: Response | null = null;
      let lastError: unknown = null;
      for (const limit of limits) {
        const controller = new AbortController();
        this.creation = controller;
        const timer = setTimeout(() => controller.abort(new DOMException('time limit', 'AbortError')), limit);
        try {
          response = await this.fetcher(`${this.env.base.replace(/\/+$/, '')}/live-sessions`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify(body),
            signal: controller.signal,
          });
        } catch (error) {
          lastError = error;
        } finally {
          clearTimeout(timer);
        }
        if (connection !== this.connection) return null;
        if (response) break;
      }
      if (!response) throw lastError ?? new TypeError('network');
      let reply: Message = {};
      try {
        const parsed: unknown = await response.json();
        if (typeof parsed === 'object' && parsed !== null) reply = parsed as Message;
      } catch {
        // an unreadable body counts as empty
      }
      if (connection !== this.connection) return null;
      if (!response.ok) throw new Error(typeof reply.error === 'string' && reply.error !== '' ? reply.error : ROOM_UNAVAILABLE);
      const roomCode = reply.code;
      const token = reply.master_token;
      if (typeof roomCode !== 'string' || roomCode === '' || typeof token !== 'string' || token === '') {
        throw new Error(ROOM_INCOMPLETE);
      }
      this.masterTokens.set(roomCode, token);
      let connected = await this.connect(roomCode, name, token);
      if (!connected && connection === this.connection) connected = await this.connect(roomCode, name, token);
      if (connection !== this.connection) return null;
      if (!connected) return null;
      return { code: roomCode };
    } catch (error) {
      if (connection === this.connection) this.set({ status: 'disconnected', problem: roomErrorText(error) });
      return null;
    }
  }

  join(code: string, name: string): Promise<boolean> {
    ++this.connection;
    this.stopProbes();
    this.creation?.abort();
    const digits = code.replace(/\D/g, '').slice(0, 6);
    return this.connect(digits, name, this.masterTokens.get(digits) ?? null);
  }

  private connect(code: string, name: string, token: string | null): Promise<boolean> {
    this.gate = new RoomCommandGate();
    this.registry.close();
    this.coordinated = false;
    const previous = this.socket;
    this.socket = null;
    previous?.close();
    this.left = false;
    this.applied = [];
    this.set({
      status: 'connecting',
      problem: null,
      participants: [],
      code: null,
      shareToken: null,
      master: false,
      ready: false,
    });
    let socket: RoomSocket;
    try {
      socket = this.env.openSocket(roomSocketUrl(this.env.base, code, name, token));
    } catch (error) {
      this.set({ status: 'disconnected', problem: roomErrorText(error) });
      return Promise.resolve(false);
    }
    this.socket = socket;
    this.lastReady = null;
    this.clockKnown = false;
    this.heldOut = [];
    this.heldIn = [];
    this.serverOffset = 0;
    this.estimator.reset();
    this.probes = [];
    this.probeCount = 0;
    this.stopProbes();
    this.welcomed = false;
    this.lastError = null;
    return new Promise<boolean>((resolve) => {
      let settled = false;
      const settle = (value: boolean) => {
        if (settled) return;
        settled = true;
        clearTimeout(welcomeTimer);
        resolve(value);
      };
      const welcomeTimer = setTimeout(() => {
        if (this.socket !== socket || this.welcomed) return;
        this.lastError = ROOM_NO_WELCOME;
        this.set({ problem: ROOM_NO_WELCOME, status: 'disconnected' });
        settle(false);
        socket.close();
      }, WELCOME_LIMIT_MS);
      socket.on((event, data) => {
        if (this.socket !== socket && event !== 'close') {
          settle(false);
          return;
        }
        this.socketEvent(socket, event, data, settle);
      });
    });
  }

  private socketEvent(socket: RoomSocket, event: string, data: string | undefined, settle: (v: boolean) => void) {
    const current = this.socket === socket;
    switch (event) {
      case 'message': {
        let message: unknown;
        try {
          message = JSON.parse(data ?? '');
        } catch {
          return;
        }
        if (typeof message === 'object' && message !== null && !Array.isArray(message)) {
          this.message(socket, message as Message, settle);
        }
        return;
      }
      case 'reconnecting':
        if (this.left) return;
        this.gate.disconnect();
        this.registry.close();
        this.coordinated = false;
        this.resetClock();
        this.heldIn = [];
        this.heldOut = [];
        this.lastReady = null;
        this.set({ ready: false, participants: [], status: 'connecting', problem: ROOM_RECONNECTING });
        return;
      case 'error':
        this.lastError = ROOM_SOCKET_ERROR;
        this.set({ problem: ROOM_SOCKET_ERROR, status: 'disconnected' });
        settle(false);
        socket.close();
        return;
      case 'close':
        settle(false);
        if (!current) return;
        this.registry.close();
        this.coordinated = false;
        this.stopProbes();
        this.clockKnown = false;
        this.heldOut = [];
        this.socket = null;
        this.set({
          code: null,
          shareToken: null,
          master: false,
          ready: false,
          participants: [],
          status: 'disconnected',
          ...(this.left ? {} : { problem: this.lastError ?? (this.welcomed ? ROOM_LOST : ROOM_NOT_FOUND) }),
        });
        return;
    }
  }

  private resetClock() {
    this.clockKnown = false;
    this.serverOffset = 0;
    this.estimator.reset();
    this.probes = [];
    this.probeCount = 0;
    this.stopProbes();
  }

  private stopProbes() {
    if (this.probeTimer !== null) clearTimeout(this.probeTimer);
    this.probeTimer = null;
  }

  private probe(socket: RoomSocket) {
    this.probeTimer = null;
    if (this.socket !== socket || socket.readyState !== 1) return;
    const t = this.now();
    pushBounded(this.probes, t, 10);
    this.write({ type: 'clock', sent_at: t });
    this.probeCount += 1;
    this.probeTimer = setTimeout(() => this.probe(socket), this.probeCount < 3 ? PROBE_GAP_MS : PROBE_EVERY_MS);
  }

  private write(message: Message): void {
    this.socket?.send(JSON.stringify(message));
  }

  private message(socket: RoomSocket, m: Message, settle: (v: boolean) => void) {
    switch (m.type) {
      case 'welcome': {
        this.welcomed = true;
        this.coordinated = m.coordinated_start === true;
        this.nativeProtocol = typeof m.native_start_protocol === 'number' ? m.native_start_protocol : 0;
        this.participantId = m.participant_id;
        this.stopProbes();
        this.probeCount = 0;
        this.probe(socket);
        const master = m.master === true;
        if (m.resumed === true || m.room_recovered === true) this.gate.disconnect();
        const patch: Partial<RoomState> = { code: typeof m.code === 'string' ? m.code : null, master };
        if (m.room_recovered === true) patch.shareToken = null;
        patch.ready = master && !this.gate.waiting;
        if (this.gate.waiting) {
          patch.problem = m.room_recovered === true ? ROOM_RECOVERED : ROOM_RECONNECTED;
          this.trySend({ type: 'ready', ready: false });
        }
        patch.status = 'connected';
        this.set(patch);
        settle(true);
        return;
      }
      case 'clock': {
        if (m.participant_id !== this.participantId || typeof m.sent_at !== 'number') return;
        const at = this.probes.indexOf(m.sent_at);
        if (at < 0) return;
        this.probes.splice(at, 1);
        const offset = this.estimator.sample(m.sent_at, this.now(), typeof m.server_ms === 'number' ? m.server_ms : NaN);
        if (offset === null) return;
        this.serverOffset = offset;
        this.clockKnown = true;
        const out = this.heldOut;
        this.heldOut = [];
        for (const { action, id } of out) this.trySend({ type: 'command', action: this.toServer(action), command_id: id });
        const held = this.heldIn;
        this.heldIn = [];
        for (const h of held) this.command(h.action, h.id, h.snapshot, h.nativeApplied, h.queueAbort);
        return;
      }
      case 'participants':
        this.set({ participants: readParticipants(m.participants, 'server') });
        return;
      case 'command': {
        const action = readAction(m.action);
        const id = m.command_id;
        if (!action || typeof id !== 'string') return;
        if (isTransportObject(action) && !this.clockKnown) {
          // Each held command carries the whole transport: the newest are kept, never a stale play over a later pause.
          const held = {
            action,
            id,
            snapshot: this.gate.waiting || m.snapshot === true,
            nativeApplied: m.native_applied,
            queueAbort: m.queue_abort,
          };
          pushBounded(this.heldIn, held, HELD_INCOMING);
          return;
        }
        this.command(action, id, m.snapshot === true, m.native_applied, m.queue_abort);
        return;
      }
      case 'start_prepared':
      case 'start_committed':
        if (typeof m.command_id === 'string') this.registry.accept(m.type, m.command_id, m.accepted === true, m.message);
        return;
      case 'recovery_snapshot':
        this.lastReady = null;
        this.set({ problem: typeof m.message === 'string' ? m.message : null, ready: false });
        return;
      case 'repertoire_shared':
        if (typeof m.token === 'string' && HEX64.test(m.token)) this.set({ shareToken: m.token });
        return;
      case 'queue_aborted':
        this.abort(m.runId, m.message);
        return;
      case 'operation_error':
        if (typeof m.message === 'string') this.set({ problem: m.message });
        return;
      case 'error': {
        const message = typeof m.message === 'string' && m.message !== '' ? m.message : ROOM_SOCKET_ERROR;
        this.lastError = message;
        this.set({ problem: message, status: 'disconnected' });
        settle(false);
        socket.close();
        return;
      }
    }
  }

  private command(action: GroupAction, id: string, snapshot: boolean, nativeApplied: unknown, queueAbort: unknown) {
    if (typeof queueAbort === 'object' && queueAbort !== null) {
      const abort = queueAbort as Message;
      if (abort.runId === id) {
        this.currentRun = id;
        this.abort(abort.runId, abort.message);
        return;
      }
    }
    const waiting = this.gate.waiting;
    if (!this.gate.accept(id, action, snapshot)) {
      if (this.gate.waiting) this.set({ problem: ROOM_RECONNECTED });
      return;
    }
    if (this.aborted.includes(id) || this.applied.includes(id)) return;
    this.currentRun = id;
    if (waiting) this.set({ problem: null });
    pushBounded(this.applied, id, 100);
    let copy = action;
    if (isTransportObject(action)) {
      copy = { ...action, executeAt: action.executeAt - this.serverOffset };
      if (Number.isSafeInteger(nativeApplied)) copy.nativeApplied = nativeApplied as number;
    }
    const r = readyForOfTransport(copy);
    if ((r || this.lastReady) && !sameReadyFor(r, this.lastReady)) this.set({ ready: false });
    this.lastReady = r;
    this.onCommand(copy, id);
  }

  private abort(runId: unknown, message: unknown) {
    if (typeof runId !== 'string') return;
    pushBounded(this.aborted, runId, 128);
    this.gate.retire(runId);
    if (this.currentRun === null || this.currentRun === runId) {
      this.lastReady = null;
      this.set({ problem: typeof message === 'string' ? message : null, ready: false });
    }
  }

  private toServer(action: GroupAction): GroupAction {
    return isTransportObject(action) ? { ...action, executeAt: action.executeAt + this.serverOffset } : action;
  }

  private trySend(message: Message): boolean {
    try {
      this.write(message);
      return true;
    } catch {
      return false;
    }
  }

  private open(): boolean {
    return this.socket !== null && this.socket.readyState === 1;
  }

  setReady(ready: boolean, entry?: QueueReadyFor | null): void {
    if (!this.open()) return;
    if (ready && this.gate.waiting) return;
    if (entry && !sameReadyFor(entry, this.lastReady)) return;
    if (ready && this.lastReady && !sameReadyFor(entry, this.lastReady)) return;
    if (this.trySend({ type: 'ready', ready, readyFor: ready ? (entry ?? null) : null })) this.set({ ready });
  }

  send(action: GroupAction, commandId?: string): boolean {
    if (!this.state.master || !this.open()) return false;
    const id = commandId ?? `${Date.now().toString(36)}-${randomBase36(8)}`;
    if (isTransportObject(action) && !this.clockKnown) {
      const entry = action.entryIndex;
      const paused = action.playing
        ? this.heldOut.filter(
            (h) =>
              isTransportObject(h.action) &&
              !h.action.playing &&
              h.action.entryIndex === entry &&
              h.action.queue?.id === action.queue?.id,
          )
        : [];
      this.heldOut = [...paused.slice(-1), { action, id }];
      return true;
    }
    this.trySend({ type: 'command', action: this.toServer(action), command_id: id });
    return true;
  }

  publishShare(token: string): boolean {
    if (!this.state.master || !this.open() || !HEX64.test(token)) return false;
    if (!this.trySend({ type: 'repertoire_share', token })) return false;
    this.set({ shareToken: token });
    return true;
  }

  startChannel(): StartChannel | null {
    const socket = this.socket;
    if (!this.state.master || !this.coordinated || !socket) return null;
    const usable = () => this.socket === socket && socket.readyState === 1;
    return {
      ...(this.nativeProtocol === 4 ? { native: { socketId: socket.nativeId } } : {}),
      prepare: (action, id) =>
        this.registry.request('start_prepared', id, () => {
          if (!usable() || !this.clockKnown) throw new Error(CHANNEL_NOT_READY);
          socket.send(JSON.stringify({ type: 'prepare_start', action: this.toServer(action), command_id: id }));
        }),
      commit: (id, instant) =>
        this.registry.request('start_committed', id, () => {
          if (!usable()) throw new Error(CHANNEL_CHANGED);
          socket.send(JSON.stringify({ type: 'commit_start', command_id: id, execute_at: instant + this.serverOffset }));
        }),
      cancel: (id) => {
        if (socket.readyState === 1) {
          try {
            socket.send(JSON.stringify({ type: 'cancel_start', command_id: id }));
          } catch {
            // a cancel never fails
          }
        }
      },
    };
  }

  leave(): void {
    this.connection += 1;
    this.gate = new RoomCommandGate();
    this.registry.close();
    this.coordinated = false;
    this.stopProbes();
    this.creation?.abort();
    this.left = true;
    const socket = this.socket;
    this.socket = null;
    socket?.close();
    this.applied = [];
    this.masterTokens.clear();
    this.set(DISCONNECTED);
  }

  dispose(): void {
    this.connection += 1;
    this.registry.close();
    this.stopProbes();
    this.creation?.abort();
    this.left = true;
    const socket = this.socket;
    this.socket = null;
    socket?.close();
  }
}

function randomBase36(length: number): string {
  const bytes = crypto.getRandomValues(new Uint8Array(length));
  return Array.from(bytes, (b) => (b % 36).toString(36)).join('');
}
