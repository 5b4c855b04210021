// One instant for every device: the fence that keeps stale or cancelled commands out, the timer that
// fires a transport at its instant after its preparation, the two-phase start over the master's
// channels, and the move of an agreed instant onto the audio engine's clock.

import { isFiniteNumber } from '../../../project';
import { localNowMs, type GroupAction, type TransportObject } from './queue';
import type { GroupCore } from './store';

export const START_CANCELLED = 'Запуск группы отменён.';
export const START_BUSY = 'Запуск группы уже согласуется.';
export const START_TIMED_OUT = 'Канал группы не подтвердил запуск вовремя. Повторите запуск.';
export const START_REFUSED = 'Канал группы отклонил запуск.';
export const CHANNEL_CHANGED = 'Подключение группы изменилось.';
export const CLOCK_UNAVAILABLE = 'Native audio clock unavailable';

const MAX_U64 = 18446744073709551615n;

/** Splits an id at its last colon; null when it does not parse. The number is compared as an integer, never a float. */
export function parseCommandId(id: string): { prefix: string; number: bigint } | null {
  const colon = id.lastIndexOf(':');
  if (colon <= 0) return null;
  const prefix = id.slice(0, colon);
  const digits = id.slice(colon + 1);
  if (prefix.length > 64 || digits.length === 0 || digits.length > 64 || !/^[0-9]+$/.test(digits)) return null;
  const number = BigInt(digits);
  return number > MAX_U64 ? null : { prefix, number };
}

const MAX_PREFIXES = 32;
const MAX_CANCELLED = 128;

/** Admits each command once and in order per sender, and never a start that was cancelled. */
export class CommandFence {
  private highest = new Map<string, bigint>();
  private cancelled = new Set<string>();
  current: string | null = null;

  observe(id: string): void {
    const parsed = parseCommandId(id);
    if (!parsed) return;
    const previous = this.highest.get(parsed.prefix);
    if (previous === undefined && this.highest.size >= MAX_PREFIXES) {
      this.highest.delete(this.highest.keys().next().value!);
    }
    if (previous === undefined || parsed.number > previous) this.highest.set(parsed.prefix, parsed.number);
  }

  admit(id: string, action: GroupAction): boolean {
    const cancelled = typeof action === 'object' && !action.playing ? action.cancelledStart : undefined;
    if (typeof cancelled === 'string' && cancelled.length <= 64) {
      this.addCancelled(cancelled);
      const stop = parseCommandId(cancelled);
      const seen = stop ? this.highest.get(stop.prefix) : undefined;
      this.observe(cancelled);
      if (this.current !== null && this.current !== cancelled && this.current !== id) {
        const current = parseCommandId(this.current);
        const newer = stop && current && stop.prefix === current.prefix && stop.number > current.number;
        if (!newer) return false;
      }
      if (stop && seen !== undefined && seen > stop.number) return false;
    }
    if (this.cancelled.has(id)) return false;
    const parsed = parseCommandId(id);
    if (parsed) {
      const seen = this.highest.get(parsed.prefix);
      if (seen !== undefined && (seen > parsed.number || (seen === parsed.number && this.current !== id))) return false;
      this.observe(id);
    }
    this.current = id;
    return true;
  }

  private addCancelled(id: string) {
    if (this.cancelled.has(id)) return;
    this.cancelled.add(id);
    if (this.cancelled.size > MAX_CANCELLED) this.cancelled.delete(this.cancelled.values().next().value!);
  }
}

type IsCurrent = () => boolean;

/** Runs one transport at its instant; a newer one, or a cancel, makes the older end silently. */
export class TransportScheduler {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private generation = 0;
  private cancelNative: (() => void) | null = null;

  constructor(private readonly now: () => number = localNowMs) {}

  cancel(): void {
    this.stop();
    const undo = this.cancelNative;
    this.cancelNative = null;
    undo?.();
  }

  /** The core already runs the start: nothing of it is undone here. */
  adoptNative(): void {
    this.stop();
    this.cancelNative = null;
  }

  schedule(
    action: TransportObject,
    fire: (action: TransportObject, isCurrent: IsCurrent) => void,
    prepare?: (action: TransportObject, isCurrent: IsCurrent) => Promise<boolean>,
    cancelNative?: () => void,
  ): Promise<void> {
    this.cancel();
    this.cancelNative = cancelNative ?? null;
    const generation = this.generation;
    const isCurrent = () => this.generation === generation;
    const arm = () => {
      if (!isCurrent()) return;
      this.timer = setTimeout(
        () => {
          this.timer = null;
          if (isCurrent()) fire(action, isCurrent);
        },
        Math.max(0, action.executeAt - this.now()),
      );
    };
    if (!prepare) {
      arm();
      return Promise.resolve();
    }
    return prepare(action, isCurrent).then((ok) => {
      if (ok !== false) arm();
    });
  }

  private stop() {
    this.generation += 1;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

export type StartReply = 'start_prepared' | 'start_committed';

const REPLY_LIMIT_MS: Record<StartReply, number> = { start_prepared: 1000, start_committed: 250 };
const MAX_PENDING = 4;

/** The room's answers to the two start phases, each awaited for a short while. */
export class StartRequestRegistry {
  private pending = new Map<
    string,
    { resolve: () => void; reject: (error: Error) => void; timer: ReturnType<typeof setTimeout> }
  >();

  request(type: StartReply, id: string, send: () => void): Promise<void> {
    const key = `${type}:${id}`;
    if (this.pending.size >= MAX_PENDING || this.pending.has(key)) return Promise.reject(new Error(START_BUSY));
    return new Promise<void>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(key);
        reject(new Error(START_TIMED_OUT));
      }, REPLY_LIMIT_MS[type]);
      this.pending.set(key, { resolve, reject, timer });
      try {
        send();
      } catch (error) {
        clearTimeout(timer);
        this.pending.delete(key);
        reject(error instanceof Error ? error : new Error(String(error)));
      }
    });
  }

  accept(type: string, id: string, accepted: boolean, message?: unknown): void {
    const key = `${type}:${id}`;
    const entry = this.pending.get(key);
    if (!entry) return;
    this.pending.delete(key);
    clearTimeout(entry.timer);
    if (accepted) entry.resolve();
    else entry.reject(new Error(typeof message === 'string' && message !== '' ? message : START_REFUSED));
  }

  close(): void {
    const entries = [...this.pending.values()];
    this.pending.clear();
    for (const entry of entries) {
      clearTimeout(entry.timer);
      entry.reject(new Error(CHANNEL_CHANGED));
    }
  }
}

/** What a channel offers while this device is its master and can take part in a negotiated start. */
export interface StartChannel {
  prepare(action: TransportObject, id: string): Promise<void>;
  commit(id: string, instant: number): Promise<void>;
  cancel(id: string): void;
  native?: { operation?: number; socketId?: string };
}

/** Prepares on every channel, then commits all at one fresh instant; any failure cancels everywhere. */
export async function negotiateTwoChannelStart(
  channels: readonly StartChannel[],
  action: TransportObject,
  id: string,
  isCurrent: IsCurrent,
  clock: () => number,
): Promise<void> {
  const firstFailure = async (calls: Promise<void>[]) => {
    const results = await Promise.allSettled(calls);
    const failed = results.find((r) => r.status === 'rejected');
    if (failed) throw failed.reason;
  };
  try {
    if (!isCurrent()) throw new Error(START_CANCELLED);
    await firstFailure(channels.map((c) => c.prepare(action, id)));
    if (!isCurrent()) throw new Error(START_CANCELLED);
    const instant = clock() + 650;
    await firstFailure(channels.map((c) => c.commit(id, instant)));
    if (!isCurrent()) throw new Error(START_CANCELLED);
  } catch (error) {
    for (const channel of channels) {
      try {
        channel.cancel(id);
      } catch {
        // a cancel never fails the caller
      }
    }
    throw error;
  }
}

/** The core negotiates and commits an auto-advancing start over the room and the LAN session itself. */
export async function startGroupNative(
  core: GroupCore,
  socketId: string,
  lanOperation: number,
  commandId: string,
  action: TransportObject,
): Promise<void> {
  await core.invoke('native_group_start', { socketId, lanOperation, commandId, action });
}

/** The core must never commit or fire this start; a failure to say so changes nothing here. */
export function cancelGroupNative(core: GroupCore, commandId: string): void {
  core.invoke('native_group_start_cancel', { commandId }).catch(() => undefined);
}

export interface EngineClock {
  nowMs: number;
  generation: number;
  outputLatencyMs: number;
}

export const GROUP_LATENCY_KEY = 'gigwarden:group-output-latency-ms';

const clampLatency = (v: number) => Math.round(Math.min(2000, Math.max(-500, v)));

export function readGroupOutputLatency(): number {
  try {
    const raw = localStorage.getItem(GROUP_LATENCY_KEY);
    if (raw === null) return 0;
    const value = Number(raw);
    return Number.isFinite(value) && raw.trim() !== '' ? clampLatency(value) : 0;
  } catch {
    return 0;
  }
}

export function saveGroupOutputLatency(v: number): number {
  const value = Number.isFinite(v) ? clampLatency(v) : 0;
  try {
    localStorage.setItem(GROUP_LATENCY_KEY, String(value));
  } catch {
    // a full storage keeps the value for this opening only
  }
  return value;
}

const totalLatency = (engine: unknown) =>
  Math.min(2000, Math.max(0, Math.max(0, isFiniteNumber(engine) ? engine : 0) + readGroupOutputLatency()));

// A reading of the engine clock is placed at the middle of its round trip, wrong by up to half of it: on a
// loaded machine a request that waits to be taken in makes one round trip tens of ms long and the start
// that far off the others'. A few readings are taken and the shortest round trip's kept.
const CLOCK_READS = 4;
const TIGHT_ROUND_TRIP_MS = 2;

/** Engine time = local time + `offsetMs`, and the last reply; null when no longer current. */
async function engineClockOffset(
  read: () => Promise<EngineClock | null>,
  isCurrent: IsCurrent,
  now: () => number,
): Promise<{ offsetMs: number; reply: EngineClock } | null> {
  let best = { roundTrip: Infinity, offsetMs: NaN };
  for (let n = 0; ; n++) {
    const t0 = now();
    const reply = await read();
    const t1 = now();
    if (!isCurrent()) return null;
    if (!reply || !isFiniteNumber(reply.nowMs)) throw new Error(CLOCK_UNAVAILABLE);
    if (t1 - t0 < best.roundTrip) best = { roundTrip: t1 - t0, offsetMs: reply.nowMs - (t0 + t1) / 2 };
    if (best.roundTrip <= TIGHT_ROUND_TRIP_MS || n + 1 >= CLOCK_READS) return { offsetMs: best.offsetMs, reply };
  }
}

/** Engine time = local time + `offsetMs`; the latency to start ahead by on this device. */
export async function nativeQueueClock(
  read: () => Promise<EngineClock | null>,
  isCurrent: IsCurrent,
  now: () => number = localNowMs,
): Promise<{ offsetMs: number; outputLatencyMs: number } | null> {
  const clock = await engineClockOffset(read, isCurrent, now);
  if (!clock) return null;
  return { offsetMs: clock.offsetMs, outputLatencyMs: totalLatency(clock.reply.outputLatencyMs) };
}

/** Moves the agreed local instant onto the engine's clock, ahead by the output latency, and starts there. */
export async function scheduleNativeStart(
  deadline: number,
  read: () => Promise<EngineClock | null>,
  playAt: (deadlineMs: number, generation: number, outputLatencyMs: number) => Promise<void>,
  isCurrent: IsCurrent = () => true,
  cancel?: (generation: number) => Promise<void>,
  now: () => number = localNowMs,
): Promise<boolean> {
  if (!isFiniteNumber(deadline)) throw new Error(CLOCK_UNAVAILABLE);
  const clock = await engineClockOffset(read, isCurrent, now);
  if (!clock) return false;
  const total = totalLatency(clock.reply.outputLatencyMs);
  await playAt(deadline + clock.offsetMs - total, clock.reply.generation, total);
  if (isCurrent()) return true;
  // The scheduled start made the next generation: that is the one to undo.
  await cancel?.(clock.reply.generation + 1);
  return false;
}
