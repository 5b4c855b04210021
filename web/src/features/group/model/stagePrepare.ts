// Preparing this device for a group transport: the song checked against the master's plan, held at
// the agreed position and rate, and on the desktop the group's queue handed to the engine, bound to
// the group and started on the engine's clock at the agreed instant.

import type { AudioStatus, Resource, SetlistSongInput } from '../../../lib/core';
import { trackTiming, type Track } from '../../../project';
import {
  buildEntryMap,
  buildGroupCatalog,
  buildGroupSongs,
  groupEntryIndex,
  prepareGroupSetlist,
  type EntryMap,
  type SongRecords,
} from './groupSetlist';
import { entryMatchesTrack, estimatePosition, type TransportObject } from './queue';
import { nativeQueueClock, type EngineClock } from './start';

export const LAYOUT_DIFFERS = 'Разметка песни отличается от плана ведущего. Обновите репертуар.';
export const BROWSER_NEEDS_APP = 'Для группового запуска песен с аудио откройте установленное приложение Gigwarden.';
/** What a failed group start says when its failure has no text of its own, in the interface's language. */
export const GROUP_START_FAILED = {
  ru: 'Не удалось запустить песню с группой. Проверьте аудиовыход.',
  en: 'Could not start the song with the group. Check the audio output.',
} as const;

/** What the engine does for the group on this device. */
export interface GroupEngine {
  pauseAudio(): Promise<void>;
  readAudioStatus(): Promise<AudioStatus | null>;
  readAudioClock(): Promise<EngineClock | null>;
  startNativeSetlist(songs: SetlistSongInput[]): Promise<number | null>;
  cancelNativeSetlist(): Promise<void>;
  scheduleAudioStart(startTime: number, isCurrent: () => boolean, seconds: number): Promise<boolean>;
  cancelScheduledStart(): Promise<unknown>;
  bindGroup(args: {
    code: string;
    queue: NonNullable<TransportObject['queue']>;
    songs: SetlistSongInput[];
    generation: number;
    catalog: Resource[];
  }): Promise<void>;
}

/** The engine plays the group's queue: how the player reads its status back. */
export interface GroupSetlistFollow {
  songOf(status: AudioStatus): number;
  atEnd(status: AudioStatus): boolean;
  failed(): void;
}

/** What the preparation asks of the stage player. */
export interface PreparingPlayer {
  readonly state: { index: number; playing: boolean; mode: string };
  readonly tracks: readonly Track[];
  readonly desktop: boolean;
  followPlaying(playing: boolean): void;
  followSeek(seconds: number): void;
  followRate(rate: number): void;
  followMessage(text: string): void;
  followGroupSetlist(follow: GroupSetlistFollow | null): void;
  audioMissing(): boolean;
  settled(): Promise<void>;
  songRecords(): Promise<SongRecords | null>;
}

/** The group set list this device's engine runs. */
export interface NativeRun {
  planId: string;
  generation: number | null;
  map: EntryMap;
}

export interface PrepareContext {
  player: PreparingPlayer;
  engine: GroupEngine | null;
  now: () => number;
  sleep: (ms: number) => Promise<void>;
  code: () => string | null;
  setReady(ready: boolean, transport: TransportObject): void;
  /** The engine now runs the group's set list (null: it no longer does). */
  native(run: NativeRun | null): void;
  /** After the set list was prepared: false when the group's current transport overtook this one. */
  stillCurrent(transport: TransportObject): boolean;
}

const hasBacking = (track: Track) => track.hasBacking && (track.audioStems?.length ?? 0) > 0;

/** The result of a preparation: whether the start may follow, the position held, and who starts. */
export interface Prepared {
  ok: boolean;
  position: number;
  nativelyDriven: boolean;
}

/** Prepares the song on stage for `a`; rejects with the text to show (empty: the general failure). */
export async function prepareTransport(c: PrepareContext, a: TransportObject, scheduled: () => boolean): Promise<Prepared> {
  const { player, engine } = c;
  const no: Prepared = { ok: false, position: 0, nativelyDriven: false };
  const index = player.state.index;
  const track = player.tracks[index];
  // The player may leave the song meanwhile (a step, the engine moving on): then this preparation is over.
  const isCurrent = () => scheduled() && player.state.index === index && player.tracks[index]?.id === track.id;
  const timing = trackTiming(track);
  if (!isCurrent()) return no;
  if (!entryMatchesTrack(a, timing.total, timing.starts[0] ?? 0)) throw new Error(LAYOUT_DIFFERS);
  const desktop = player.desktop && engine !== null;
  const queue = a.queue;
  if (!desktop && queue?.autoAdvance) {
    const map = buildEntryMap(player.tracks, a);
    if ([...map.values()].some((i) => hasBacking(player.tracks[i]))) throw new Error(BROWSER_NEEDS_APP);
  }
  if (desktop) {
    await engine.pauseAudio();
    if (!isCurrent()) return no;
  }
  if (player.audioMissing()) throw new Error('');
  player.followPlaying(false);
  if ((track.playbackRate ?? 1) !== a.rate) player.followRate(a.rate);
  let position = estimatePosition(a, timing.total, c.now());
  player.followSeek(position);

  let run: NativeRun | null = null;
  if (desktop && queue) {
    await player.settled();
    if (!isCurrent()) return no;
    const records = await player.songRecords();
    if (!isCurrent()) return no;
    if (!records) throw new Error('');
    const clock = await nativeQueueClock(() => engine.readAudioClock(), isCurrent, c.now);
    if (!clock) return no;
    const tracks = player.tracks;
    run = { planId: queue.id, generation: null, map: buildEntryMap(tracks, a) };
    const songs = buildGroupSongs(a, clock, tracks, records);
    c.native(run);
    const prepared = await prepareGroupSetlist(
      {
        startNativeSetlist: (songs) => engine.startNativeSetlist(songs),
        readAudioStatus: () => engine.readAudioStatus(),
        bind: (args) => engine.bindGroup(args),
        sleep: c.sleep,
      },
      a,
      songs,
      records,
      () => buildGroupCatalog(tracks, index, records, clock.outputLatencyMs),
      c.code,
      isCurrent,
    );
    if (!prepared) return no;
    run.generation = prepared.generation;
  }
  if (!c.stillCurrent(a)) return no;

  let nativelyDriven = false;
  if (desktop && a.playing && player.state.mode === 'audio') {
    const at = estimatePosition(a, timing.total, c.now());
    if (at > position + 0.02) {
      position = at;
      player.followSeek(at);
    }
    // The engine makes up for a start instant already passed: it gets the place at that instant, not now.
    nativelyDriven = await engine.scheduleAudioStart(a.executeAt, isCurrent, a.position);
    if (!isCurrent()) return no;
  }
  if (desktop) {
    const status = await engine.readAudioStatus();
    if (!isCurrent()) return no;
    if (!status || status.error) throw new Error(status?.error ?? '');
    const held = run ? groupEntryIndex(status, run) >= 0 : status.track_id === a.trackId;
    if (!held) throw new Error('');
  }
  c.setReady(true, a);
  return { ok: true, position, nativelyDriven };
}
