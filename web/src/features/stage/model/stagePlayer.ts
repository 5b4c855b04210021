// The stage player: walks the set list's songs, keeps the position, drives the engine, runs
// breaks, the count-in and the loop. Each intent is decided by the authority (here, announced to
// a group, or refused) and by the pure transport core; the player runs the effects and tells its
// subscribers through its bus. It follows the engine by polling its status; a late or missed poll
// never changes what is playing.

import type { AudioStatus } from '../../../lib/core';
import { trackTiming, type Project, type Track } from '../../../project';
import type { Decision, Intent } from '../core/authority';
import { nextSongBy } from '../core/timing';
import { breakTick, songEnd, stop, toggle, type Effect } from '../core/transportCore';
import { clearCountInTimer, endCountIn } from './countIn';
import { runEffects, transportView } from './effects';
import { advancePosition, followBlockSounds, forgetBlockSounds, poll, reset, takeOverSong } from './follow';
import { armSetlist, endSetlist } from './handover';
import type { PracticeRange } from './practice';
import { setMetronome, setRate, songAction } from './controls';
import { currentBlockIndex } from './readouts';
import { changeSong, scheduleOwnTimelines, type SongChangeParts } from './songChange';
import { GroupFollowing } from './groupFollowing';
import { StageBoard } from './stageBoard';
import { StageRuntime, hasBacking, sameSongs, type PlayerOptions, type PlayerState } from './stageRuntime';

export type { AudioMode, GroupSetlistFollow, PlayerOptions, PlayerState, PlayerTexts, StageBreak } from './stageRuntime';

export const TICK_MS = 50;
export const BREAK_TICK_MS = 100;

export class StagePlayer extends GroupFollowing {
  protected readonly rt: StageRuntime;
  readonly board: StageBoard;
  private readonly parts: SongChangeParts;

  constructor(options: PlayerOptions) {
    super();
    const desktop = options.audio.hasNativeCore;
    this.rt = new StageRuntime(options, {
      index: Math.max(0, Math.min(options.startIndex, options.tracks.length - 1)),
      position: 0,
      playing: false,
      autoAdvance: true,
      metronomeOn: options.metronomeOn,
      mode: desktop ? 'loading' : 'virtual',
      // The view opens on a song the engine does not hold yet.
      loading: desktop,
      readyTrackId: null,
      pause: null,
      countingIn: false,
      message: null,
      halted: null,
      rateBusy: false,
      resetting: false,
      board: { bankIndex: 0, presetId: null, mods: {} },
    });
    this.board = new StageBoard(this.rt);
    this.parts = {
      board: this.board,
      endCountIn: () => endCountIn(this.rt),
      forgetBlockSounds: () => forgetBlockSounds(this.rt),
      arm: () => this.arm(),
    };
  }

  // ------------------------------------------------------------ observing

  get state(): PlayerState {
    return this.rt.s;
  }

  subscribe = (listener: () => void): (() => void) => this.rt.subscribe(listener);

  get track(): Track {
    return this.rt.track;
  }

  /** True while the engine's set list plays the set. */
  get setlistArmed(): boolean {
    return this.rt.armed;
  }

  /** This device's place in a group ("local" without one). */
  get role() {
    return this.rt.authority.role();
  }

  // ------------------------------------------------------------ inputs from the view

  /** Opens on the start song. */
  start(): void {
    this.rt.closed = false;
    void changeSong(this.rt, this.parts, this.rt.s.index);
  }

  setTracks(tracks: readonly Track[]): void {
    const rt = this.rt;
    const same = sameSongs(rt.tracks, tracks);
    const before = rt.track;
    rt.tracks = tracks;
    if (same) return;
    if (rt.s.index >= tracks.length) {
      this.setIndex(tracks.length - 1);
      return;
    }
    const after = rt.track;
    // A fresh set list from the current song carries the change (and the song's plan).
    if (rt.armed) void this.arm();
    else if (before && after && before.id === after.id && before !== after && rt.audioMode)
      void rt.o.loader.applyPlan(after, rt.range);
  }

  /** Something the set list is built from changed (outputs, sounds, companion): hand it over anew. */
  rearmSetlist(): void {
    if (this.rt.armed) void this.arm();
  }

  setRange(range: PracticeRange | null): void {
    const rt = this.rt;
    if (range?.start === rt.range?.start && range?.end === rt.range?.end) return;
    rt.range = range;
    if (range) {
      endSetlist(rt);
      if (rt.s.autoAdvance) rt.set({ autoAdvance: false });
    }
    void scheduleOwnTimelines(rt);
    if (rt.audioMode && rt.loadedId === rt.track.id) void rt.o.loader.applyPlan(rt.track, range);
    if (range && (rt.s.position < range.start || rt.s.position >= range.end)) this.localSeek(range.start);
  }

  setProject(project: Project): void {
    this.rt.project = project;
  }

  setAudioProblem(trackId: string | null): void {
    const rt = this.rt;
    rt.audioProblemTrackId = trackId;
    if (trackId !== null && trackId === rt.track.id && hasBacking(rt.track) && rt.s.playing) {
      rt.set({ playing: false });
      if (rt.desktop) void rt.o.audio.pauseAudio();
    }
  }

  /**
   * The frame's engine error or reconnect, and the revision of the applied outputs: a new problem
   * or outputs applied anew reset the player.
   */
  setEngineProblem(problem: boolean, outputRevision: number | null = this.rt.outputRevision): void {
    const rt = this.rt;
    const was = rt.engineProblem;
    const reapplied = rt.outputRevision !== null && outputRevision !== rt.outputRevision;
    rt.engineProblem = problem;
    rt.outputRevision = outputRevision;
    if ((problem && !was) || reapplied) reset(rt, true);
    if (!problem && (was || reapplied)) {
      rt.set({ resetting: false });
      // The reset dropped the song's loading, and a new device holds none of its audio.
      if (rt.desktop && !rt.closed) void changeSong(rt, this.parts, rt.s.index);
    }
  }

  // ------------------------------------------------------------ intents

  /** The authority's word on an intent; a refusal says why, a song step here first leaves the group's transport. */
  private decide(intent: Intent): Decision {
    const rt = this.rt;
    const decision = rt.authority.decide(intent, { playing: rt.s.playing });
    if (decision.kind === 'refuse' && decision.message !== undefined) rt.set({ message: decision.message });
    if (decision.kind === 'here' && decision.withdraw && rt.authority.role() !== 'local') rt.authority.withdraw();
    return decision;
  }

  /** The master's transport for the group; `orHere` plays it here when it could not be sent. */
  private announce(at: number, playing: boolean, orHere?: () => void): void {
    const rt = this.rt;
    void rt.authority.announce(rt.track, at, playing).then((sent) => {
      if (!sent && orHere && !rt.closed) orHere();
    });
  }

  playPause(): void {
    const rt = this.rt;
    const decision = this.decide('playPause');
    if (decision.kind === 'refuse' || rt.engineProblem || rt.s.resetting) return;
    const local = () => this.run(toggle(transportView(this.rt)));
    if (decision.kind !== 'announce') {
      local();
      return;
    }
    const timing = trackTiming(rt.track);
    const at = rt.s.position >= timing.total - 0.001 ? (timing.starts[0] ?? 0) : rt.s.position;
    this.announce(at, !rt.s.playing, decision.orHere ? local : undefined);
  }

  stop(): void {
    const decision = this.decide('stop');
    if (decision.kind === 'announce') this.announce(this.rt.firstStart(), false);
    else if (decision.kind === 'here') this.run(stop(transportView(this.rt)));
  }

  seek(seconds: number): void {
    const total = trackTiming(this.rt.track).total;
    this.seekOrAnnounce(Math.max(0, Math.min(total, seconds)));
  }

  private seekOrAnnounce(t: number, intent: Intent = 'seek'): void {
    const decision = this.decide(intent);
    if (decision.kind === 'announce') this.announce(t, this.rt.s.playing);
    else if (decision.kind === 'here') this.localSeek(t);
  }

  protected localSeek(t: number): void {
    const rt = this.rt;
    if (rt.range && (t < rt.range.start || t >= rt.range.end)) {
      rt.range = null;
      if (rt.audioMode) void rt.o.loader.applyPlan(rt.track, null);
    }
    const generation = ++rt.generation;
    rt.endHandling = false;
    rt.set({ position: t, message: null });
    rt.emit('jumped', { track: rt.track, at: t, by: rt.cues });
    if (rt.audioMode) {
      rt.seeking = true;
      void rt.o.audio.seekAudio(t).finally(() => {
        if (rt.current(generation)) rt.seeking = false;
      });
    }
  }

  previousTrack(): void {
    this.stepTrack(-1);
  }

  nextTrack(): void {
    this.stepTrack(1);
  }

  private stepTrack(step: number): void {
    const rt = this.rt;
    const index = rt.s.index + step;
    if (index < 0 || index >= rt.tracks.length || this.decide('stepSong').kind !== 'here') return;
    endSetlist(rt);
    rt.endHandling = false;
    rt.set({ pause: null, message: null });
    this.setIndex(index);
  }

  previousBlock(): void {
    this.stepBlock(-1);
  }

  nextBlock(): void {
    this.stepBlock(1);
  }

  private stepBlock(step: number): void {
    const { starts } = trackTiming(this.rt.track);
    const target = currentBlockIndex(starts, this.rt.s.position) + step;
    if (target >= 0 && target < starts.length) this.seekOrAnnounce(starts[target], 'stepBlock');
  }

  /** Seeks to 0 s (`block` false) or the current block's start. */
  toStart(block: boolean): void {
    const rt = this.rt;
    if (rt.s.loading || rt.s.countingIn || rt.s.pause) return;
    const { starts } = trackTiming(rt.track);
    this.seekOrAnnounce(block ? (starts[currentBlockIndex(starts, rt.s.position)] ?? 0) : 0, 'toStart');
  }

  setRate(rate: number): void {
    setRate(this.rt, rate);
  }

  songAction(action: string, trigger: 'press' | 'release'): Promise<void> {
    return songAction(this.rt, action, trigger);
  }

  setMetronome(on: boolean): void {
    setMetronome(this.rt, on);
  }

  toggleAutoAdvance(): void {
    const rt = this.rt;
    if (rt.range || this.decide('autoAdvance').kind !== 'here') return;
    const on = !rt.s.autoAdvance;
    rt.set({ autoAdvance: on });
    if (on) {
      void this.arm();
      return;
    }
    endSetlist(rt);
    void scheduleOwnTimelines(rt);
    if (rt.s.pause) {
      rt.set({ pause: null, playing: false, message: rt.o.texts.trackPause });
      if (rt.desktop) void rt.o.audio.pauseAudio();
    }
  }

  /** Leaves the view: nothing may keep playing or stay muted. */
  close(): void {
    const rt = this.rt;
    rt.closed = true;
    rt.generation += 1;
    clearCountInTimer(rt);
    rt.set({ countingIn: false });
    endSetlist(rt, false);
    rt.releaseHeld();
    if (!rt.desktop) return;
    rt.bus.ask('takeBack', {}).catch(() => undefined);
    void rt.o.audio.pauseAudio();
    void rt.o.audio.setMetronomeEnabled(false);
    void rt.o.audio.setAudioVolumes(1);
  }

  // ------------------------------------------------------------ timers

  /** Every 50 ms with the elapsed seconds. */
  tick(dt: number): void {
    const rt = this.rt;
    if (rt.closed) return;
    if (rt.audioMode) {
      if (!rt.polling && !rt.seeking) void poll(rt, this.takeOver).then((read) => read && this.checkEnd());
    } else if (rt.s.playing && !rt.s.pause) {
      advancePosition(rt, dt);
    }
    this.checkEnd();
    followBlockSounds(rt, this.board);
  }

  /** Every 100 ms: the break's countdown and its end. The engine's set list counts its own breaks down. */
  breakTick(): void {
    const rt = this.rt;
    if (!rt.s.pause || rt.closed || nextSongBy(rt.timing) === 'engine') return;
    const track = rt.track;
    const canStart = rt.s.mode === 'virtual' || (rt.loadedId === track.id && rt.scheduledAccepted);
    this.run(breakTick(transportView(this.rt), canStart));
  }

  private checkEnd(): void {
    const rt = this.rt;
    if (!rt.s.playing || nextSongBy(rt.timing) === 'engine') return;
    const track = rt.track;
    if (rt.s.position < trackTiming(track).total - 0.001) return;
    if (rt.audioMode && (track.loop || rt.engineEnd === null)) return;
    if (rt.endHandling || rt.s.countingIn || rt.s.pause || rt.engineProblem || rt.s.resetting) return;
    rt.endHandling = true;
    const decision = rt.authority.decide('songEnd', { playing: rt.s.playing });
    if (decision.kind === 'halt') {
      // The master decides what comes next.
      rt.set({ playing: false });
      if (rt.audioMode) void rt.o.audio.pauseAudio();
      return;
    }
    this.run(songEnd(transportView(this.rt)));
  }

  protected run(effects: readonly Effect[]): void {
    runEffects(this.rt, effects, { localSeek: (to) => this.localSeek(to), setIndex: (index) => this.setIndex(index) });
  }

  protected setIndex(index: number): void {
    const rt = this.rt;
    if (index === rt.s.index && rt.s.readyTrackId === rt.track.id) return;
    rt.set({ index });
    void changeSong(rt, this.parts, index);
  }

  private readonly arm = (): Promise<void> => armSetlist(this.rt, this.takeOver);

  protected readonly takeOver = (index: number, status: AudioStatus): void => takeOverSong(this.rt, this.board, index, status);
}
