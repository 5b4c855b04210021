// The group's queue on this device's engine: the songs of the queue built as the engine's set list
// with their start instants, the catalogue of every song this device could be asked to play, the
// wait until the set list is ready, and the engine's entry read back as a song of the view.

import type { AudioStatus, Resource, SetlistSongInput } from '../../../lib/core';
import { isFiniteNumber, trackTiming, type Track } from '../../../project';
import {
  isTransportQueueConsistent,
  localIndexOfEntry,
  queuePositionAt,
  type GroupQueueEntry,
  type TransportObject,
} from './queue';

export const NO_PLAN = 'Нет плана группы.';
export const QUEUE_UNREADABLE = 'Не удалось прочитать сет-лист группы. Подготовьте его заново.';
export const TOO_MANY_SONGS = 'Для общего запуска выберите не больше 256 песен.';
export const ENTRY_NOT_FOUND = 'Не удалось найти выбранную песню в сет-листе группы.';
export const SONG_NOT_HERE = 'Песни ведущего устройства нет в этом сет-листе. Обновите репертуар.';
export const START_TIME_UNKNOWN = 'Не удалось определить время запуска сет-листа. Повторите подготовку.';
export const COMPANION_NOT_READY = 'Mixloft не готов к запуску. Проверьте аудиовыход.';
export const SETLIST_NOT_PREPARED = 'Сет-лист ещё не подготовлен к запуску. Повторите подготовку.';
export const READINESS_UNKNOWN = 'Не удалось проверить готовность сет-листа. Повторите подготовку.';
export const GROUP_SETLIST_CHANGED = 'Сет-лист группы изменился. Подготовьте его заново.';
export const SETLIST_NOT_READY = 'Не удалось подготовить сет-лист. Проверьте Mixloft и аудиовыход.';
export const GROUP_CLOSED = 'Группа уже закрыта';
export const layoutDiffers = (title: string) => `Разметка песни отличается от плана ведущего: ${title}. Обновите репертуар.`;
export const rateOutOfRange = (title: string) => `Для общего запуска выберите скорость от 50 до 125% у песни: ${title}.`;

const MAX_SONGS = 256;
const CATALOG_BUDGET = 4 * 1024 * 1024;
const READY_POLL_MS = 20;
const READY_POLLS = 1500;

/** How this device builds the engine's song records, its stems resolved for the view's songs. */
export interface SongRecords {
  /** The records of `tracks` in order, the first with the stage pedalboard's choice when `board`; throws the text of a song that cannot be built. */
  build(tracks: readonly Track[], board: boolean): SetlistSongInput[];
  /** Some song needs the companion (a companion route or a pedalboard bank). */
  needsCompanion(songs: readonly SetlistSongInput[]): boolean;
  companionAudioReady: boolean;
}

/** Engine time = local time + `offsetMs`. */
export interface QueueClock {
  offsetMs: number;
  outputLatencyMs: number;
}

/** Queue entry index → index in the view's songs. */
export type EntryMap = ReadonlyMap<number, number>;

const entryAction = (t: TransportObject, index: number): TransportObject => ({
  ...t,
  entryIndex: index,
  trackId: t.queue!.entries[index].trackId,
});

/** Every entry of the queue that has its song here. */
export function buildEntryMap(tracks: readonly Track[], transport: TransportObject): EntryMap {
  const map = new Map<number, number>();
  transport.queue?.entries.forEach((_, i) => {
    const local = localIndexOfEntry(tracks, entryAction(transport, i));
    if (local >= 0) map.set(i, local);
  });
  return map;
}

/**
 * A playing auto-advancing transport walked to `now`: the entry it plays then, or, inside a break,
 * the next entry from its start at the break's end. Anything else is unchanged.
 */
export function projectTransport(t: TransportObject, now: number): TransportObject {
  if (!t.playing || t.queue?.autoAdvance !== true) return t;
  const at = queuePositionAt(t, now);
  const entries = t.queue.entries;
  let index = at.entryIndex;
  let position = at.position;
  let executeAt = at.executeAt;
  if (!at.playing && !at.ended) {
    const e = entries[index];
    const from = index === t.entryIndex ? t.position : e.startSeconds;
    executeAt = at.executeAt + ((e.durationSeconds - from) / e.rate) * 1000 + e.breakAfterSec * 1000;
    index += 1;
    position = entries[index].startSeconds;
  }
  const entry = entries[index];
  return {
    ...t,
    entryIndex: index,
    trackId: entry.trackId,
    rate: entry.rate,
    position,
    playing: at.playing || !at.ended,
    executeAt: Math.max(now, executeAt),
  };
}

const close = (a: number, b: number) => Math.abs(a - b) <= 0.001;

/** The song of one entry as the group plays it: the entry's rate, break and loop. */
function entrySong(tracks: readonly Track[], transport: TransportObject, index: number, e: GroupQueueEntry): Track {
  const local = localIndexOfEntry(tracks, entryAction(transport, index));
  if (local < 0) throw new Error(SONG_NOT_HERE);
  const track = tracks[local];
  const { starts, total } = trackTiming(track);
  const start = starts[0] ?? 0;
  const loopStart = track.loop ? start : undefined;
  const loopOk = e.loopStartSeconds === undefined || (loopStart !== undefined && close(loopStart, e.loopStartSeconds));
  if (!close(total, e.durationSeconds) || !close(start, e.startSeconds) || !loopOk) {
    throw new Error(layoutDiffers(track.title));
  }
  if (!(e.rate >= 0.5 && e.rate <= 1.25)) throw new Error(rateOutOfRange(track.title));
  return { ...track, playbackRate: e.rate, breakAfterSec: e.breakAfterSec, loop: e.loopStartSeconds !== undefined };
}

/** The queue's songs from the transport's entry on (that entry alone without auto-advance), timed on the engine's clock. */
export function buildGroupSongs(
  transport: TransportObject,
  clock: QueueClock,
  tracks: readonly Track[],
  records: SongRecords,
): SetlistSongInput[] {
  const queue = transport.queue;
  if (!queue) throw new Error(NO_PLAN);
  if (!isTransportQueueConsistent(entryAction(transport, 0))) throw new Error(QUEUE_UNREADABLE);
  if (queue.entries.length > MAX_SONGS) throw new Error(TOO_MANY_SONGS);
  const first = transport.entryIndex;
  if (first === undefined || !Number.isInteger(first) || first < 0 || first >= queue.entries.length) {
    throw new Error(ENTRY_NOT_FOUND);
  }
  const taken = queue.autoAdvance ? queue.entries.slice(first) : [queue.entries[first]];
  const songs = taken.map((e, n) => entrySong(tracks, transport, first + n, e));

  if (!isFiniteNumber(transport.executeAt) || !isFiniteNumber(transport.position) || !isFiniteNumber(clock.offsetMs)) {
    throw new Error(START_TIME_UNKNOWN);
  }
  let base = transport.executeAt + clock.offsetMs;
  const starts = taken.map((e, n) => {
    if (!transport.playing || !Number.isFinite(base)) return undefined;
    const at = base;
    const from = n === 0 ? transport.position : e.startSeconds;
    // A looping entry never hands over by itself: nothing after it has a start.
    base =
      e.loopStartSeconds !== undefined ? Infinity : base + ((e.durationSeconds - from) / e.rate) * 1000 + e.breakAfterSec * 1000;
    return at;
  });

  return records.build(songs, true).map((song, n) => {
    const out: SetlistSongInput = {
      ...song,
      entryIndex: first + n,
      groupPlanId: queue.id,
      outputLatencyMs: clock.outputLatencyMs,
    };
    if (starts[n] !== undefined) out.executeAtMs = starts[n];
    else delete out.executeAtMs;
    return out;
  });
}

/** Every song this device could be asked to start, each alone, within the core's size budget. */
export function buildGroupCatalog(
  tracks: readonly Track[],
  currentIndex: number,
  records: SongRecords,
  outputLatencyMs: number,
): Resource[] {
  const encoder = new TextEncoder();
  const seen = new Map<string, number>();
  const out: Resource[] = [];
  let used = 0;
  tracks.slice(0, MAX_SONGS).forEach((track, i) => {
    const occurrence = (seen.get(track.id) ?? 0) + 1;
    seen.set(track.id, occurrence);
    if (track.id.length === 0 || track.id.length > 128) return;
    const { starts, total } = trackTiming(track);
    const startSeconds = starts[0] ?? 0;
    if (!Number.isFinite(total) || total <= 0 || total > 86400) return;
    if (!Number.isFinite(startSeconds) || startSeconds < 0 || startSeconds >= total) return;
    let song: SetlistSongInput;
    try {
      [song] = records.build([track], i === currentIndex);
    } catch {
      return;
    }
    const entry: Resource = { trackId: track.id, song: { ...song, outputLatencyMs }, occurrence, startSeconds };
    const size = encoder.encode(JSON.stringify(entry)).length;
    if (used + size > CATALOG_BUDGET) return;
    used += size;
    out.push(entry);
  });
  return out;
}

/** Which song of the view the engine's group set list plays now, or -1. */
export function groupEntryIndex(
  status: AudioStatus,
  follow: { planId: string; generation: number | null; map: EntryMap },
): number {
  const { setlist_index: index, track_id: trackId } = status;
  if (!status.setlist_active || status.setlist_plan_id !== follow.planId) return -1;
  if (index === null || trackId === null || status.setlist_generation !== follow.generation) return -1;
  return follow.map.get(index) ?? -1;
}

/** What the set list's preparation asks of the engine and of the stage. */
export interface GroupSetlistPort {
  startNativeSetlist(songs: SetlistSongInput[]): Promise<number | null>;
  readAudioStatus(): Promise<AudioStatus | null>;
  bind(args: {
    code: string;
    queue: NonNullable<TransportObject['queue']>;
    songs: SetlistSongInput[];
    generation: number;
    catalog: Resource[];
  }): Promise<void>;
  sleep(ms: number): Promise<void>;
}

export interface PreparedGroupSetlist {
  generation: number;
}

/**
 * Hands the group's songs to the engine, waits until it has prepared them and binds them to the group
 * under `code`. Null when no longer current; a failure rejects with the text to show.
 */
export async function prepareGroupSetlist(
  port: GroupSetlistPort,
  transport: TransportObject,
  songs: SetlistSongInput[],
  records: SongRecords,
  catalog: () => Resource[],
  code: () => string | null,
  isCurrent: () => boolean,
): Promise<PreparedGroupSetlist | null> {
  if (records.needsCompanion(songs) && !records.companionAudioReady) throw new Error(COMPANION_NOT_READY);
  const queue = transport.queue!;
  const generation = await port.startNativeSetlist(songs);
  if (!isCurrent()) return null;
  if (!isFiniteNumber(generation)) throw new Error(SETLIST_NOT_PREPARED);
  for (let n = 0; ; n++) {
    if (n >= READY_POLLS) throw new Error(SETLIST_NOT_READY);
    const status = await port.readAudioStatus();
    if (!isCurrent()) return null;
    if (!status) throw new Error(READINESS_UNKNOWN);
    if (status.error) throw new Error(status.error);
    if (status.setlist_error) throw new Error(status.setlist_error);
    if (status.setlist_plan_id !== queue.id || status.setlist_generation !== generation) {
      throw new Error(GROUP_SETLIST_CHANGED);
    }
    if (!status.pedalboard_preparing) break;
    await port.sleep(READY_POLL_MS);
    if (!isCurrent()) return null;
  }
  const room = code();
  if (!room) throw new Error(GROUP_CLOSED);
  await port.bind({ code: room, queue, songs, generation, catalog: catalog() });
  return isCurrent() ? { generation } : null;
}
