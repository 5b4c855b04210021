// The group's transport on the stage player: the group decided each move, so nothing here asks the
// authority or announces; the engine may play the group's queue itself.

import type { AudioStatus } from '../../../lib/core';
import { trackTiming, type Track } from '../../../project';
import { toggle, type Effect } from '../core/transportCore';
import { transportView } from './effects';
import { endSetlist } from './handover';
import { hasBacking, type GroupSetlistFollow, type StageRuntime } from './stageRuntime';

export abstract class GroupFollowing {
  protected abstract readonly rt: StageRuntime;
  /** The engine's set list moved to the song at `index`: it is taken over as it plays. */
  protected abstract readonly takeOver: (index: number, status: AudioStatus) => void;
  protected abstract localSeek(t: number): void;
  protected abstract run(effects: readonly Effect[]): void;
  protected abstract setIndex(index: number): void;

  /** The songs on stage, as the group maps its queue onto them. */
  get tracks(): readonly Track[] {
    return this.rt.tracks;
  }

  /** Moves to the group's song; nothing is announced, the group decided it. */
  followSong(index: number): void {
    const rt = this.rt;
    if (index < 0 || index >= rt.tracks.length) return;
    endSetlist(rt);
    rt.endHandling = false;
    rt.set({ pause: null, message: null });
    this.setIndex(index);
  }

  followSeek(seconds: number): void {
    this.localSeek(Math.max(0, Math.min(trackTiming(this.rt.track).total, seconds)));
  }

  /** Starts or holds the song here at the group's instant. */
  followPlaying(playing: boolean): void {
    const rt = this.rt;
    if (rt.s.playing === playing || rt.engineProblem || rt.s.resetting) return;
    this.run(toggle(transportView(rt)));
  }

  followMessage(text: string): void {
    this.rt.set({ message: text });
  }

  /**
   * The group's song no longer plays here, for `reason` (null: it may again): nothing goes on playing
   * or counting down to a next song that the group will not start here.
   */
  followHalt(reason: string | null): void {
    const rt = this.rt;
    if (rt.s.halted !== reason) rt.set({ halted: reason });
    if (reason !== null) this.hold();
  }

  /** The group was left while its song played here: the song stops with it, nothing to say. */
  followLeft(): void {
    this.hold();
  }

  private hold(): void {
    const rt = this.rt;
    if (rt.s.pause) rt.set({ pause: null });
    if (rt.s.playing) this.run(toggle(transportView(rt)));
  }

  /** Whether the engine is there to play the group's songs. */
  get desktop(): boolean {
    return this.rt.desktop;
  }

  /** The song on stage lacks its audio files. */
  audioMissing(): boolean {
    const rt = this.rt;
    return rt.audioProblemTrackId === rt.track.id && hasBacking(rt.track);
  }

  /** Settles once the view's cue and preset sends in flight have settled. */
  async settled(): Promise<void> {
    await this.rt.bus.ask('settled', {});
  }

  /** How the engine's song records are built, the view's stems resolved; null without a builder. */
  async songRecords() {
    const rt = this.rt;
    const [records] = await rt.bus.ask('songRecords', { tracks: rt.tracks, board: rt.s.board });
    return records ?? null;
  }

  /** The song plays at the group's rate: kept with the song and sent to the engine. */
  followRate(rate: number): void {
    const rt = this.rt;
    rt.o.onPatchTrack?.(rt.track.id, { playbackRate: rate });
    if (rt.desktop) void rt.o.audio.setPlaybackRate(rate);
  }

  /** The engine plays the group's queue from here on (null: it no longer does, and it is ended). */
  followGroupSetlist(follow: GroupSetlistFollow | null): void {
    const rt = this.rt;
    if (!follow) {
      if (rt.groupSetlist) endSetlist(rt);
      return;
    }
    if (rt.armed && !rt.groupSetlist) endSetlist(rt, false);
    rt.setlistGeneration += 1;
    rt.armed = true;
    rt.groupSetlist = follow;
    rt.setlistError = null;
    rt.engineFires(rt.track);
  }

  /** The engine already plays the group's song at `index`: the view takes it over as it plays. */
  followEngine(index: number, status: AudioStatus): void {
    const rt = this.rt;
    if (index !== rt.s.index || rt.s.readyTrackId !== rt.tracks[index]?.id) this.takeOver(index, status);
    rt.nativelyDriven = true;
    rt.set({ position: status.position, playing: status.playing, pause: null });
  }

  /** Starts the song here at the group's instant; `native` when the engine starts it itself. */
  followStart(native: boolean): void {
    const rt = this.rt;
    if (rt.s.playing || rt.engineProblem || rt.s.resetting) return;
    if (rt.s.halted !== null) rt.set({ halted: null });
    if (!native) {
      this.run(toggle(transportView(rt)));
      return;
    }
    rt.nativelyDriven = true;
    rt.scheduledAccepted = true;
    rt.set({ pause: null, message: null, playing: true });
    rt.emit('played', { track: rt.track, by: rt.cues });
  }
}
