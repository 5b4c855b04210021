// The stage's side of a group: the master's transports announced from the perform view, and every
// accepted transport (the master's own too) applied on this device's player at the agreed instant;
// on the desktop a queue is handed to the engine, which then starts and changes songs itself.

import type { Lang } from '../../../i18n';
import type { AudioStatus } from '../../../lib/core';
import { trackTiming, type Track } from '../../../project';
import { buildEntryMap, groupEntryIndex, projectTransport } from './groupSetlist';
import {
  GroupQueueCompiler,
  buildTransportAction,
  estimatePosition,
  isTransportObject,
  localIndexOfEntry,
  localNowMs,
  readyForOfTransport,
  type GroupAction,
  type QueueReadyFor,
  type TransportObject,
} from './queue';
import { ROOM_RECONNECTED } from './room';
import type { GroupState } from './session';
import { GROUP_START_FAILED, prepareTransport, type GroupEngine, type NativeRun, type PreparingPlayer } from './stagePrepare';
import { TransportScheduler } from './start';

export { LAYOUT_DIFFERS } from './stagePrepare';
export const SONG_MISSING = {
  ru: 'Песни ведущего устройства нет в этом сет-листе.',
  en: 'The main device song is missing from this setlist.',
} as const;
export const GROUP_LINK_LOST = 'Связь с группой потеряна.';

/** What the group asks of the stage player. */
export interface StageFollower extends PreparingPlayer {
  readonly state: {
    index: number;
    position: number;
    playing: boolean;
    loading: boolean;
    readyTrackId: string | null;
    pause: unknown;
    mode: string;
    autoAdvance: boolean;
    resetting: boolean;
  };
  subscribe(listener: () => void): () => void;
  /** Moves to the group's song without announcing it. */
  followSong(index: number): void;
  /** Starts at the group's instant; `native` when the engine starts it itself. */
  followStart(native: boolean): void;
  /** The engine already plays the group's song at `index`. */
  followEngine(index: number, status: AudioStatus): void;
  /** The group's song does not play here, for `reason` (null: that is over). */
  followHalt(reason: string | null): void;
  /** The group was left while its song was followed: it stops here as well. */
  followLeft(): void;
}

/** What the stage reads and calls of the group session. */
export interface StageSessionPort {
  readonly snapshot: GroupState;
  subscribe(listener: () => void): () => void;
  send(action: GroupAction): boolean;
  setReady(ready: boolean, entry?: QueueReadyFor | null): void;
  registerPlayback(handler: (action: GroupAction) => void): () => void;
}

export interface StageGroupOptions {
  createId?: () => string;
  now?: () => number;
  /** The desktop's engine; without it the player's own clock starts every song. */
  engine?: GroupEngine | null;
  sleep?: (ms: number) => Promise<void>;
  /** The interface's language when a text is shown (Russian without it). */
  lang?: () => Lang;
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export class StageGroupLink {
  private player: StageFollower | null = null;
  private current: TransportObject | null = null;
  private pending: TransportObject | null = null;
  private lastHandled: GroupAction | null = null;
  private generation = 0;
  private resume: boolean | null = null;
  private signature = '';
  private failure = '';
  private native: NativeRun | null = null;
  // The song a master's step is leaving: it is not announced again while the player still shows it.
  private leaving: number | null = null;
  // Why the group's transport stopped counting here when the link was lost; kept until the next one.
  private halted: string | null = null;
  private readonly scheduler: TransportScheduler;
  private readonly compiler: GroupQueueCompiler;
  private readonly now: () => number;
  private readonly engine: GroupEngine | null;
  private readonly sleep: (ms: number) => Promise<void>;
  private readonly lang: () => Lang;

  constructor(
    private readonly session: StageSessionPort,
    options: StageGroupOptions = {},
  ) {
    this.now = options.now ?? localNowMs;
    this.engine = options.engine ?? null;
    this.sleep = options.sleep ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
    this.lang = options.lang ?? (() => 'ru');
    this.scheduler = new TransportScheduler(this.now);
    this.compiler = new GroupQueueCompiler(options.createId ?? (() => crypto.randomUUID()));
  }

  // ------------------------------------------------------------ the stage's group port

  state() {
    const { status, master, problem } = this.session.snapshot;
    return { status, master, problem };
  }

  async sendTransport(track: Track, position: number, playing: boolean): Promise<boolean> {
    const player = this.player;
    if (!player) return false;
    const rate = track.playbackRate ?? 1;
    let action: TransportObject;
    try {
      const queue = this.compiler.compile(player.tracks, player.state.autoAdvance);
      action = buildTransportAction(track.id, position, playing, rate, { queue, entryIndex: player.state.index }, this.now);
    } catch (error) {
      player.followMessage(errorText(error));
      if (playing) return true;
      action = buildTransportAction(track.id, position, false, rate >= 0.25 && rate <= 4 ? rate : 1, undefined, this.now);
    }
    return this.session.send(action);
  }

  /** A song step by the master leaves the current transport; the new song is announced once ready. */
  withdraw(): void {
    const player = this.player;
    this.generation += 1;
    this.resume = player ? player.state.playing || player.state.pause !== null : null;
    this.leaving = player ? player.state.index : null;
    this.scheduler.cancel();
    this.pending = null;
    this.current = null;
    this.native = null;
    this.signature = '';
  }

  setReady(ready: boolean): void {
    if (!ready) this.session.setReady(false);
  }

  // ------------------------------------------------------------ following

  attach(player: StageFollower): () => void {
    this.player = player;
    const unregister = this.session.registerPlayback((action) => this.handle(action));
    const stopPlayer = player.subscribe(() => this.changed());
    const stopSession = this.session.subscribe(() => this.changed());
    const { transport, master } = this.session.snapshot;
    if (!master && transport) this.handle(transport);
    this.changed();
    return () => {
      stopPlayer();
      stopSession();
      unregister();
      this.generation += 1;
      this.scheduler.cancel();
      this.current = null;
      this.pending = null;
      this.lastHandled = null;
      this.signature = '';
      this.native = null;
      // The engine's group set list must not outlive the view that handed it over.
      if (player.desktop && this.engine) void this.engine.cancelNativeSetlist().catch(() => undefined);
      this.session.setReady(false);
      this.player = null;
    };
  }

  private handle(action: GroupAction): void {
    const player = this.player;
    if (!player || action === this.lastHandled) return;
    if (player.state.resetting) {
      this.session.setReady(false);
      return;
    }
    this.generation += 1;
    this.resume = null;
    this.halt(null);
    if (isTransportObject(action) && action.nativeApplied !== undefined && action.queue && this.engine && player.desktop) {
      void this.adoptNative(player, action);
      return;
    }
    this.endNative();
    this.lastHandled = action;
    if (!isTransportObject(action)) {
      if (action === 'play' && !player.state.playing) player.followPlaying(true);
      if (action === 'stop') player.followPlaying(false);
      return;
    }
    this.current = action;
    this.scheduler.cancel();
    let projected: TransportObject;
    try {
      projected = projectTransport(action, this.now());
    } catch (error) {
      player.followPlaying(false);
      this.session.setReady(false);
      player.followMessage(errorText(error));
      return;
    }
    const index = localIndexOfEntry(player.tracks, projected);
    if (index < 0) {
      player.followPlaying(false);
      player.followMessage(SONG_MISSING[this.lang()]);
      this.session.setReady(false);
      return;
    }
    this.pending = projected;
    if (index === player.state.index && player.state.readyTrackId === projected.trackId && !player.state.loading) {
      this.applyPending();
      return;
    }
    player.followPlaying(false);
    player.followSong(index);
  }

  /** The core already started this transport on the engine's set list: the view follows the engine. */
  private async adoptNative(player: StageFollower, action: TransportObject & { nativeApplied?: number }) {
    this.scheduler.adoptNative();
    this.pending = null;
    const generation = this.generation;
    const queue = action.queue!;
    let status: AudioStatus | null;
    try {
      status = await this.engine!.readAudioStatus();
    } catch (error) {
      if (generation === this.generation) player.followMessage(errorText(error));
      return;
    }
    if (generation !== this.generation || this.player !== player || !status) return;
    const run: NativeRun = { planId: queue.id, generation: action.nativeApplied!, map: buildEntryMap(player.tracks, action) };
    const index = groupEntryIndex(status, run);
    if (index < 0) return;
    this.current = action;
    this.lastHandled = action;
    this.setNative(run);
    player.followEngine(index, status);
    this.session.setReady(true, readyForOfTransport(action));
  }

  private setNative(run: NativeRun | null): void {
    const player = this.player;
    if (!player) return;
    this.native = run;
    if (!run) {
      player.followGroupSetlist(null);
      return;
    }
    const queue = this.current?.queue;
    const last = (queue?.entries.length ?? 0) - 1;
    player.followGroupSetlist({
      songOf: (status) => groupEntryIndex(status, run),
      atEnd: (status) => queue?.autoAdvance !== true || status.setlist_index === last,
      failed: () => this.session.setReady(false),
    });
  }

  private endNative(): void {
    if (this.native) this.setNative(null);
  }

  private changed(): void {
    const player = this.player;
    if (!player) return;
    const group = this.session.snapshot;
    if (group.status !== 'connected') {
      this.generation += 1;
      this.resume = null;
      this.scheduler.cancel();
      this.pending = null;
      this.signature = '';
      // Ending the engine's group set list also stops the engine while it plays it.
      const following = this.current !== null;
      if (this.current) {
        this.current = null;
        this.endNative();
      }
      if (group.status === 'disconnected' && group.problem === null) {
        this.halt(null);
        if (following) player.followLeft();
      } else if (following || this.halted !== null) this.halt(group.problem ?? this.halted ?? GROUP_LINK_LOST);
      return;
    }
    // Back, but the transport that stopped here is not started again without a new one. A member that
    // joined by either road is shown no channel's words once connected.
    if (this.halted !== null) this.halt(group.problem ?? ROOM_RECONNECTED);
    this.followInBrowser(player);
    this.applyPending();
    this.autoSend();
  }

  // The player's changes come back here while it stops: told once per reason.
  private halt(reason: string | null): void {
    if (reason === this.halted) return;
    this.halted = reason;
    this.player?.followHalt(reason);
  }

  /** Without the engine the page walks the group's queue itself: a new song or the end re-handles it. */
  private followInBrowser(player: StageFollower): void {
    const current = this.current;
    if (player.desktop || !current?.playing || current.queue?.autoAdvance !== true || this.pending) return;
    let projected: TransportObject;
    try {
      projected = projectTransport(current, this.now());
    } catch {
      return;
    }
    const moved = localIndexOfEntry(player.tracks, projected) !== player.state.index;
    if (moved || (!projected.playing && player.state.playing)) this.rehandle();
  }

  private rehandle(): void {
    const current = this.current;
    if (!current) return;
    this.lastHandled = null;
    this.handle(current);
  }

  /** The master announces the song on stage whenever it changed since its last announcement. */
  private autoSend(): void {
    const player = this.player!;
    const { index, loading, readyTrackId, position, playing, autoAdvance } = player.state;
    const track = player.tracks[index];
    if (this.leaving !== null) {
      if (index === this.leaving) return;
      this.leaving = null;
    }
    if (!this.session.snapshot.master || loading || !track || readyTrackId !== track.id) return;
    let queueId: string;
    try {
      queueId = this.compiler.compile(player.tracks, autoAdvance).id;
      this.failure = '';
    } catch (error) {
      const text = errorText(error);
      if (text !== this.failure) {
        this.failure = text;
        player.followMessage(text);
        this.session.setReady(false);
      }
      return;
    }
    const signature = `${index}:${track.id}:${queueId}`;
    if (signature === this.signature) return;
    this.signature = signature;
    // The engine moves through the queue by itself: nothing to announce.
    if (this.current?.queue?.autoAdvance && this.native && this.current.queue.id === queueId) return;
    const resume = this.resume;
    this.resume = null;
    void this.sendTransport(track, position, resume ?? playing);
  }

  private applyPending(): void {
    const player = this.player;
    if (!player || player.state.resetting) return;
    let action = this.pending;
    const current = this.current;
    if (action && current?.playing && current.queue?.autoAdvance) {
      let projected: TransportObject;
      try {
        projected = projectTransport(current, this.now());
      } catch {
        return;
      }
      if (projected.entryIndex !== action.entryIndex) {
        this.rehandle();
        return;
      }
      action = projected;
    }
    if (!action) return;
    const track = player.tracks[player.state.index];
    if (!track || track.id !== action.trackId || player.state.readyTrackId !== action.trackId || player.state.loading) return;
    this.pending = null;
    const total = trackTiming(track).total;
    const engine = this.engine;
    let prepared = { position: 0, nativelyDriven: false };
    void this.scheduler.schedule(
      action,
      (a, isCurrent) => {
        if (!a.playing || !isCurrent() || this.player !== player) return;
        if (!prepared.nativelyDriven) {
          const at = estimatePosition(a, total, this.now());
          if (at > prepared.position + 0.02) player.followSeek(at);
        }
        player.followStart(prepared.nativelyDriven);
      },
      async (a, isCurrent) => {
        try {
          const result = await prepareTransport(
            {
              player,
              engine,
              now: this.now,
              sleep: this.sleep,
              code: () => this.session.snapshot.code,
              setReady: (ready, t) => this.session.setReady(ready, readyForOfTransport(this.current ?? t)),
              native: (run) => this.setNative(run),
              stillCurrent: (t) => this.stillCurrent(t),
            },
            a,
            isCurrent,
          );
          prepared = result;
          return result.ok;
        } catch (error) {
          if (isCurrent() && this.player === player) this.failStart(player, errorText(error));
          return false;
        }
      },
      engine && player.desktop ? () => void engine.cancelScheduledStart().catch(() => undefined) : undefined,
    );
  }

  /** A playing auto-advancing transport moved on while this one was prepared: that one is handled instead. */
  private stillCurrent(t: TransportObject): boolean {
    const current = this.current;
    if (!current?.playing || !current.queue?.autoAdvance) return true;
    let projected: TransportObject;
    try {
      projected = projectTransport(current, this.now());
    } catch {
      return true;
    }
    if (projected.entryIndex === t.entryIndex && (projected.playing || !t.playing)) return true;
    this.rehandle();
    return false;
  }

  private failStart(player: StageFollower, text: string): void {
    this.endNative();
    this.session.setReady(false);
    player.followPlaying(false);
    player.followMessage(text.trim() !== '' ? text : GROUP_START_FAILED[this.lang()]);
  }
}
