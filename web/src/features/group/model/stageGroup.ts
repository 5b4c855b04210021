// The stage's side of a group: the master's transports announced from the perform view, and every
// accepted transport (the master's own too) applied on this device's player at the agreed instant.

import { trackTiming, type Track } from '../../../project';
import {
  GroupQueueCompiler,
  buildTransportAction,
  entryMatchesTrack,
  estimatePosition,
  isTransportObject,
  localIndexOfEntry,
  localNowMs,
  readyForOfTransport,
  type GroupAction,
  type QueueReadyFor,
  type TransportObject,
} from './queue';
import type { GroupState } from './session';
import { TransportScheduler } from './start';

export const SONG_MISSING = 'Песни ведущего устройства нет в этом сет-листе.';
export const LAYOUT_DIFFERS = 'Разметка песни отличается от плана ведущего. Обновите репертуар.';

/** What the group asks of the stage player. */
export interface StageFollower {
  readonly state: {
    index: number;
    position: number;
    playing: boolean;
    loading: boolean;
    readyTrackId: string | null;
    pause: unknown;
  };
  readonly tracks: readonly Track[];
  subscribe(listener: () => void): () => void;
  /** Moves to the group's song without announcing it. */
  followSong(index: number): void;
  followSeek(seconds: number): void;
  followPlaying(playing: boolean): void;
  followMessage(text: string): void;
}

/** What the stage reads and calls of the group session. */
export interface StageSessionPort {
  readonly snapshot: GroupState;
  subscribe(listener: () => void): () => void;
  send(action: GroupAction): boolean;
  setReady(ready: boolean, entry?: QueueReadyFor | null): void;
  registerPlayback(handler: (action: GroupAction) => void): () => void;
}

export class StageGroupLink {
  private player: StageFollower | null = null;
  private current: TransportObject | null = null;
  private pending: TransportObject | null = null;
  private lastHandled: GroupAction | null = null;
  private resume: boolean | null = null;
  private signature = '';
  private failure = '';
  private readonly scheduler: TransportScheduler;
  private readonly compiler: GroupQueueCompiler;

  constructor(
    private readonly session: StageSessionPort,
    createId: () => string = () => crypto.randomUUID(),
    private readonly now: () => number = localNowMs,
  ) {
    this.scheduler = new TransportScheduler(now);
    this.compiler = new GroupQueueCompiler(createId);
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
      const queue = this.compiler.compile(player.tracks);
      action = buildTransportAction(track.id, position, playing, rate, { queue, entryIndex: player.state.index }, this.now);
    } catch (error) {
      player.followMessage(error instanceof Error ? error.message : String(error));
      if (playing) return true;
      action = buildTransportAction(track.id, position, false, rate >= 0.25 && rate <= 4 ? rate : 1, undefined, this.now);
    }
    return this.session.send(action);
  }

  /** A song step by the master leaves the current transport; the new song is announced once ready. */
  withdraw(): void {
    const player = this.player;
    this.resume = player ? player.state.playing || player.state.pause !== null : null;
    this.scheduler.cancel();
    this.pending = null;
    this.current = null;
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
      this.scheduler.cancel();
      this.current = null;
      this.pending = null;
      this.lastHandled = null;
      this.signature = '';
      this.session.setReady(false);
      this.player = null;
    };
  }

  private handle(action: GroupAction): void {
    const player = this.player;
    if (!player || action === this.lastHandled) return;
    this.resume = null;
    this.lastHandled = action;
    if (!isTransportObject(action)) {
      if (action === 'play' && !player.state.playing) player.followPlaying(true);
      if (action === 'stop') player.followPlaying(false);
      return;
    }
    this.current = action;
    this.scheduler.cancel();
    const index = localIndexOfEntry(player.tracks, action);
    if (index < 0) {
      player.followPlaying(false);
      player.followMessage(SONG_MISSING);
      this.session.setReady(false);
      return;
    }
    this.pending = action;
    if (index === player.state.index && player.state.readyTrackId === action.trackId && !player.state.loading) {
      this.applyPending();
      return;
    }
    player.followPlaying(false);
    player.followSong(index);
  }

  private changed(): void {
    const player = this.player;
    if (!player) return;
    const group = this.session.snapshot;
    if (group.status !== 'connected') {
      this.resume = null;
      this.scheduler.cancel();
      this.pending = null;
      this.signature = '';
      this.current = null;
      return;
    }
    this.applyPending();
    this.autoSend();
  }

  /** The master announces the song on stage whenever it changed since its last announcement. */
  private autoSend(): void {
    const player = this.player!;
    const { index, loading, readyTrackId, position, playing } = player.state;
    const track = player.tracks[index];
    if (!this.session.snapshot.master || loading || !track || readyTrackId !== track.id) return;
    let queueId: string;
    try {
      queueId = this.compiler.compile(player.tracks).id;
      this.failure = '';
    } catch (error) {
      const text = error instanceof Error ? error.message : String(error);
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
    const resume = this.resume;
    this.resume = null;
    void this.sendTransport(track, position, resume ?? playing);
  }

  private applyPending(): void {
    const player = this.player;
    const action = this.pending;
    if (!player || !action) return;
    const track = player.tracks[player.state.index];
    if (!track || track.id !== action.trackId || player.state.readyTrackId !== action.trackId || player.state.loading) return;
    this.pending = null;
    const timing = trackTiming(track);
    let prepared = 0;
    void this.scheduler.schedule(
      action,
      (a, isCurrent) => {
        if (!a.playing || !isCurrent() || this.player !== player) return;
        const at = estimatePosition(a, timing.total, this.now());
        if (at > prepared + 0.02) player.followSeek(at);
        player.followPlaying(true);
      },
      async (a, isCurrent) => {
        if (!isCurrent()) return false;
        if (!entryMatchesTrack(a, timing.total, timing.starts[0] ?? 0)) {
          this.session.setReady(false);
          player.followMessage(LAYOUT_DIFFERS);
          return false;
        }
        player.followPlaying(false);
        prepared = estimatePosition(a, timing.total, this.now());
        player.followSeek(prepared);
        this.session.setReady(true, readyForOfTransport(this.current ?? a));
        return true;
      },
    );
  }
}
