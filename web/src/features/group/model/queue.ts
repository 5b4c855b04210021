// What travels between the devices of a group: the song queue built from the set list, the transport
// action that plays or holds an entry of it, the readiness record, and the clocks that translate
// instants between devices. Pure functions; nothing here reaches the core or the network.

import { isFiniteNumber, trackTiming, type Track } from '../../../project';

export interface GroupQueueEntry {
  entryId: string;
  trackId: string;
  durationSeconds: number;
  loopStartSeconds?: number;
  startSeconds: number;
  rate: number;
  breakAfterSec: number;
}

export interface GroupQueuePlan {
  id: string;
  version: number;
  entries: GroupQueueEntry[];
  autoAdvance?: boolean;
}

export interface TransportObject {
  type: 'transport';
  trackId: string;
  position: number;
  playing: boolean;
  rate: number;
  executeAt: number;
  queue?: GroupQueuePlan;
  entryIndex?: number;
  cancelledStart?: string;
  confirmationRequired?: boolean;
  /** The native set-list generation under which the core already applied this action (this device only). */
  nativeApplied?: number;
}

export type GroupAction = 'play' | 'stop' | TransportObject;

export interface QueueReadyFor {
  planId: string;
  entryId: string;
  queuePrepared?: true;
}

export interface Participant {
  id: string;
  name: string;
  master: boolean;
  ready: boolean;
  readyFor: QueueReadyFor | null;
  connected?: boolean;
  connection?: 'local' | 'server' | 'both';
}

export const QUEUE_BUILD_FAILED = 'Не удалось подготовить сет-лист группы. Проверьте длительности и скорость песен.';
export const QUEUE_COMPILE_FAILED = 'Не удалось подготовить сет-лист группы. Повторите подготовку.';
export const QUEUE_TIME_FAILED = 'Не удалось определить время запуска группы. Повторите подготовку.';
export const TRACK_MISMATCH = 'Выбранная песня не совпадает с песней ведущего устройства. Обновите репертуар.';

/** How far ahead of now a play is scheduled, so that every device can prepare it. */
export const START_LEAD_MS = 650;

const MAX_ENTRIES = 512;

const isText = (v: unknown, max = 128): v is string => typeof v === 'string' && v.length >= 1 && v.length <= max;
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function isEntry(v: unknown): v is GroupQueueEntry {
  if (!isObject(v)) return false;
  const { entryId, trackId, durationSeconds: d, startSeconds: s, rate, breakAfterSec: b, loopStartSeconds: l } = v;
  if (!isText(entryId) || !isText(trackId)) return false;
  if (!isFiniteNumber(d) || d <= 0 || d > 86400) return false;
  if (!isFiniteNumber(s) || s < 0 || s >= d) return false;
  if (!isFiniteNumber(rate) || rate < 0.25 || rate > 4) return false;
  if (!isFiniteNumber(b) || b < 0 || b > 600) return false;
  return l === undefined || (isFiniteNumber(l) && l >= 0 && l < d);
}

export function isGroupQueuePlan(v: unknown): v is GroupQueuePlan {
  if (!isObject(v) || v.version !== 1 || !isText(v.id)) return false;
  if (v.autoAdvance !== undefined && typeof v.autoAdvance !== 'boolean') return false;
  const entries = v.entries;
  if (!Array.isArray(entries) || entries.length === 0 || entries.length > MAX_ENTRIES) return false;
  const ids = new Set<string>();
  for (const entry of entries) {
    if (!isEntry(entry) || ids.has(entry.entryId)) return false;
    ids.add(entry.entryId);
  }
  return true;
}

function planFor(tracks: readonly Track[], id: string, autoAdvance: boolean): GroupQueuePlan {
  const entries = tracks.map((track, i): GroupQueueEntry => {
    const timing = trackTiming(track);
    const startSeconds = timing.starts[0] ?? 0;
    const rawBreak = track.breakAfterSec;
    const entry: GroupQueueEntry = {
      entryId: `${id}:${i}`,
      trackId: track.id,
      durationSeconds: timing.total,
      startSeconds,
      rate: track.playbackRate ?? 1,
      breakAfterSec: isFiniteNumber(rawBreak) ? Math.min(600, Math.max(0, Math.round(rawBreak))) : 0,
    };
    if (track.loop) entry.loopStartSeconds = startSeconds;
    return entry;
  });
  return { version: 1, id, autoAdvance, entries };
}

export function buildGroupQueue(tracks: readonly Track[], planId: string, autoAdvance = false): GroupQueuePlan {
  const plan = planFor(tracks, planId, autoAdvance);
  if (!isGroupQueuePlan(plan)) throw new Error(QUEUE_BUILD_FAILED);
  return plan;
}

/** Keeps a plan's id exactly as long as what the devices must agree on is unchanged. */
export class GroupQueueCompiler {
  signature = '';
  queue: GroupQueuePlan | null = null;

  constructor(private readonly createId: () => string) {}

  compile(tracks: readonly Track[], autoAdvance = false): GroupQueuePlan {
    const preview = buildGroupQueue(tracks, 'preview', autoAdvance);
    const signature = JSON.stringify([preview.autoAdvance, preview.entries]);
    if (this.queue && signature === this.signature) return this.queue;
    const id = this.createId();
    const plan: GroupQueuePlan = {
      ...preview,
      id,
      entries: preview.entries.map((entry, i) => ({ ...entry, entryId: `${id}:${i}` })),
    };
    if (!isGroupQueuePlan(plan)) throw new Error(QUEUE_COMPILE_FAILED);
    this.signature = signature;
    this.queue = plan;
    return plan;
  }
}

export function isTransportObject(action: unknown): action is TransportObject {
  return isObject(action) && action.type === 'transport';
}

export function isTransportQueueConsistent(action: TransportObject): boolean {
  if (action.queue === undefined && action.entryIndex === undefined) return true;
  if (!isGroupQueuePlan(action.queue)) return false;
  const index = action.entryIndex;
  if (typeof index !== 'number' || !Number.isInteger(index) || index < 0) return false;
  const entry = action.queue.entries[index];
  return entry !== undefined && entry.trackId === action.trackId;
}

/** Matches by occurrence: the n-th appearance of a song in the queue is its n-th appearance here. */
export function localIndexOfEntry(tracks: readonly Pick<Track, 'id'>[], action: TransportObject): number {
  if (!isTransportQueueConsistent(action)) return -1;
  if (!action.queue) return tracks.findIndex((track) => track.id === action.trackId);
  let occurrence = 0;
  for (let i = 0; i <= action.entryIndex!; i++) if (action.queue.entries[i].trackId === action.trackId) occurrence++;
  for (let i = 0; i < tracks.length; i++) {
    if (tracks[i].id === action.trackId && --occurrence === 0) return i;
  }
  return -1;
}

export interface QueuePosition {
  entryIndex: number;
  entryId: string;
  position: number;
  playing: boolean;
  executeAt: number;
  ended: boolean;
}

export function queuePositionAt(action: TransportObject, now: number): QueuePosition {
  const queue = action.queue;
  const first = typeof action.entryIndex === 'number' ? queue?.entries[action.entryIndex] : undefined;
  if (
    !isGroupQueuePlan(queue) ||
    !Number.isInteger(action.entryIndex) ||
    first === undefined ||
    !isFiniteNumber(action.position) ||
    action.position < 0 ||
    action.position > first.durationSeconds ||
    !isFiniteNumber(action.executeAt) ||
    !isFiniteNumber(now)
  ) {
    throw new Error(QUEUE_TIME_FAILED);
  }
  let at = action.executeAt;
  let position = action.position;
  let index = action.entryIndex!;
  // Bounded by the queue's length: each round moves on by one entry or returns.
  for (;;) {
    const entry = queue.entries[index];
    const result = (p: number, playing: boolean, ended = false): QueuePosition => ({
      entryIndex: index,
      entryId: entry.entryId,
      position: p,
      playing,
      executeAt: at,
      ended,
    });
    if (!action.playing || now < at) return result(position, action.playing);
    const current = position + ((now - at) / 1000) * entry.rate;
    if (current < entry.durationSeconds) return result(current, true);
    if (entry.loopStartSeconds !== undefined) {
      const span = entry.durationSeconds - entry.loopStartSeconds;
      return result(entry.loopStartSeconds + ((current - entry.durationSeconds) % span), true);
    }
    const end = at + ((entry.durationSeconds - position) / entry.rate) * 1000;
    if (index === queue.entries.length - 1) return result(entry.durationSeconds, false, true);
    const breakEnd = end + entry.breakAfterSec * 1000;
    if (now < breakEnd) return result(entry.durationSeconds, false);
    at = breakEnd;
    index += 1;
    position = queue.entries[index].startSeconds;
  }
}

export function readyForOfTransport(action: GroupAction | null | undefined): QueueReadyFor | null {
  if (!isTransportObject(action) || action.queue === undefined || !isTransportQueueConsistent(action)) return null;
  const queue = action.queue;
  const ready: QueueReadyFor = { planId: queue.id, entryId: queue.entries[action.entryIndex!].entryId };
  if (queue.autoAdvance === true) ready.queuePrepared = true;
  return ready;
}

export function sameReadyFor(a: QueueReadyFor | null | undefined, b: QueueReadyFor | null | undefined): boolean {
  return !!a && !!b && a.planId === b.planId && a.entryId === b.entryId && a.queuePrepared === b.queuePrepared;
}

export function allMembersReady(participants: readonly Participant[], readyFor: QueueReadyFor | null): boolean {
  return participants.every((p) => p.master || (p.ready && sameReadyFor(p.readyFor, readyFor)));
}

export function entryMatchesTrack(action: TransportObject, duration: number, start: number): boolean {
  if (!isTransportQueueConsistent(action)) return false;
  if (!action.queue) return true;
  const entry = action.queue.entries[action.entryIndex!];
  return Math.abs(entry.durationSeconds - duration) <= 0.001 && Math.abs(entry.startSeconds - start) <= 0.001;
}

// The wall clock is read once; afterwards only the monotonic clock moves, so a changed system time never jumps it.
const anchor = Date.now() - performance.now();

export function localNowMs(): number {
  return anchor + performance.now();
}

export function buildTransportAction(
  trackId: string,
  position: number,
  playing: boolean,
  rate = 1,
  queueData?: { queue: GroupQueuePlan; entryIndex: number },
  now: () => number = localNowMs,
): TransportObject {
  if (queueData) {
    const probe: TransportObject = { type: 'transport', trackId, position, playing, rate, executeAt: 0, ...queueData };
    if (!isTransportQueueConsistent(probe) || queueData.queue.entries[queueData.entryIndex].rate !== rate) {
      throw new Error(TRACK_MISMATCH);
    }
  }
  const action: TransportObject = {
    type: 'transport',
    trackId,
    position: Math.max(0, position),
    playing,
    rate,
    executeAt: now() + (playing ? START_LEAD_MS : 0),
  };
  if (queueData) {
    action.queue = queueData.queue;
    action.entryIndex = queueData.entryIndex;
  }
  return action;
}

export function estimatePosition(action: TransportObject, duration: number, now = localNowMs()): number {
  const elapsed = action.playing ? (Math.max(0, now - action.executeAt) / 1000) * action.rate : 0;
  return Math.min(duration, Math.max(0, action.position + elapsed));
}

const MAX_SAMPLES = 8;
const MAX_RTT_MS = 10000;

/** The offset of a peer's clock, taken from the probe with the shortest round trip of the last eight. */
export class ClockSampleEstimator {
  private samples: { rtt: number; offset: number }[] = [];

  reset(): void {
    this.samples = [];
  }

  sample(sent: number, received: number, peer: number): number | null {
    const rtt = received - sent;
    if (![sent, received, peer].every(isFiniteNumber) || rtt < 0 || rtt > MAX_RTT_MS) return null;
    this.samples.push({ rtt, offset: peer - sent - rtt / 2 });
    if (this.samples.length > MAX_SAMPLES) this.samples.shift();
    let best = this.samples[0];
    for (const s of this.samples) if (s.rtt <= best.rtt) best = s;
    return best.offset;
  }
}
