// The stage player: walks the set list's songs, keeps the position, drives the engine, runs
// breaks, the count-in and the loop. It follows the engine by polling its status; a late or
// missed poll never changes what is playing. Every asynchronous step re-checks the operation
// generation after each await and ends silently when it moved.

import type { AudioStatus } from '../../../lib/core';
import { isFiniteNumber, type Track } from '../../../project';
import type { StageAudio, StageLoader } from '../api/stageAudio';
import type { SoundSong, StageLinks } from '../api/stageLinks';
import type { PracticeRange } from './practice';
import { breakSeconds, clampRate, countInMs, currentBlockIndex } from './readouts';
import { projectBanks, trackTiming, withAudioDuration, type Project } from '../../../project';
import { presetLeadIndex } from '../../presets';
import { boardStart, firstBankPreset, isClassic, padPresets, stepIndex, type BoardChoice } from './manualBoard';

export type AudioMode = 'loading' | 'audio' | 'virtual';

export interface StageBreak {
  until: number;
  nextTrackId: string;
  countdown: number;
}

const sameBreak = (a: StageBreak | null, b: StageBreak) => a !== null && a.until === b.until && a.nextTrackId === b.nextTrackId;

export interface PlayerState {
  index: number;
  position: number;
  playing: boolean;
  autoAdvance: boolean;
  metronomeOn: boolean;
  mode: AudioMode;
  loading: boolean;
  readyTrackId: string | null;
  pause: StageBreak | null;
  countingIn: boolean;
  message: string | null;
  rateBusy: boolean;
  resetting: boolean;
  board: BoardChoice;
}

export interface PlayerTexts {
  trackPause: string;
  endReached: string;
  audioFolder: string;
  pedalboardPreparing: string;
  midiSongActionUnavailable: string;
  midiSongDeviceUnavailable: string;
  groupReconnecting: string;
}

export interface PlayerOptions {
  audio: StageAudio;
  loader: StageLoader;
  links: StageLinks;
  texts: PlayerTexts;
  tracks: readonly Track[];
  startIndex: number;
  metronomeOn: boolean;
  /** The project the manual pedalboard's banks and presets come from. */
  project: Project;
  onPatchTrack?: (trackId: string, patch: Partial<Track>) => void;
  /** A song's audio length measured on load, for the project (locked songs included). */
  onAudioDuration?: (trackId: string, seconds: number) => void;
}

export const TICK_MS = 50;
export const BREAK_TICK_MS = 100;
const COUNT_IN_MARGIN_MS = 30;

const rateOf = (track: Track) => (isFiniteNumber(track.playbackRate) ? track.playbackRate : 1);
const hasBacking = (track: Track) => track.hasBacking && (track.audioStems?.length ?? 0) > 0;
const sameSongs = (a: readonly Track[], b: readonly Track[]) =>
  a.length === b.length && a.every((t, i) => t === b[i] || JSON.stringify(t) === JSON.stringify(b[i]));

export class StagePlayer {
  private s: PlayerState;
  private tracks: readonly Track[];
  private readonly listeners = new Set<() => void>();
  private readonly o: PlayerOptions;
  private readonly desktop: boolean;

  private generation = 0;
  private loadedId: string | null = null;
  private nativelyDriven = false;
  private scheduledAccepted = false;
  private engineEnd: number | null = null;
  private endHandling = false;
  private seeking = false;
  private polling = false;
  private countInTimer: ReturnType<typeof setTimeout> | null = null;
  private warning: string | null = null;
  private engineProblem = false;
  private outputRevision: number | null = null;
  private range: PracticeRange | null = null;
  private audioProblemTrackId: string | null = null;
  private closed = false;
  private breakEndedOnTime: StageBreak | null = null;
  // The engine's set list: armed from the moment it is being handed over until it is ended.
  private armed = false;
  private setlistGeneration = 0;
  private lastSentIndex = -1;
  private setlistError: string | null = null;
  private project: Project;
  // The performer touched the pedalboard in this song (the set list no longer chooses its sound).
  private boardTouched = false;
  private preparing = false;
  // The block sounds the page switched itself: the block last played and the one last prepared.
  private soundPlayed: string | null = null;
  // The engine applies the song's block presets itself.
  private enginePresets = false;
  private timelinesPending = 0;
  private soundPrepared: string | null = null;
  // Songs whose audio length could not be measured in this opening (their files do not load).
  private readonly unmeasurable = new Set<string>();

  constructor(options: PlayerOptions) {
    this.o = options;
    this.desktop = options.audio.hasNativeCore;
    this.tracks = options.tracks;
    this.project = options.project;
    this.s = {
      index: Math.max(0, Math.min(options.startIndex, options.tracks.length - 1)),
      position: 0,
      playing: false,
      autoAdvance: true,
      metronomeOn: options.metronomeOn,
      mode: this.desktop ? 'loading' : 'virtual',
      // The view opens on a song the engine does not hold yet.
      loading: this.desktop,
      readyTrackId: null,
      pause: null,
      countingIn: false,
      message: null,
      rateBusy: false,
      resetting: false,
      board: { bankIndex: 0, presetId: null, mods: {} },
    };
  }

  // ------------------------------------------------------------ observing

  get state(): PlayerState {
    return this.s;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<PlayerState>) {
    this.s = { ...this.s, ...patch };
    for (const listener of this.listeners) listener();
  }

  get track(): Track {
    return this.tracks[this.s.index];
  }

  private firstStart(track = this.track): number {
    return trackTiming(track).starts[0] ?? 0;
  }

  private get audioMode() {
    return this.desktop && this.s.mode === 'audio';
  }

  private current(generation: number) {
    return !this.closed && generation === this.generation;
  }

  // ------------------------------------------------------------ inputs from the view

  /** Opens on the start song. */
  start(): void {
    this.closed = false;
    void this.changeSong(this.s.index);
  }

  setTracks(tracks: readonly Track[]): void {
    // The project catching up with lengths measured here changes nothing the engine holds.
    const same = sameSongs(this.tracks, tracks);
    const before = this.track;
    this.tracks = tracks;
    if (same) return;
    if (this.s.index >= tracks.length) {
      this.setIndex(tracks.length - 1);
      return;
    }
    const after = this.track;
    if (this.armed) {
      // A fresh set list from the current song carries the change (and the song's plan).
      void this.armSetlist();
      return;
    }
    if (before && after && before.id === after.id && before !== after && this.audioMode) {
      void this.o.loader.applyPlan(after, this.range);
    }
  }

  /** Something the set list is built from changed (outputs, sounds, companion): hand it over anew. */
  rearmSetlist(): void {
    if (this.armed) void this.armSetlist();
  }

  /** True while the engine's set list plays the set. */
  get setlistArmed(): boolean {
    return this.armed;
  }

  setRange(range: PracticeRange | null): void {
    const same = range?.start === this.range?.start && range?.end === this.range?.end;
    if (same) return;
    this.range = range;
    if (range) {
      this.endSetlist();
      if (this.s.autoAdvance) this.set({ autoAdvance: false });
    }
    void this.scheduleOwnTimelines();
    if (this.audioMode && this.loadedId === this.track.id) void this.o.loader.applyPlan(this.track, range);
    if (range && (this.s.position < range.start || this.s.position >= range.end)) this.localSeek(range.start);
  }

  setProject(project: Project): void {
    this.project = project;
  }

  setAudioProblem(trackId: string | null): void {
    this.audioProblemTrackId = trackId;
    if (trackId !== null && trackId === this.track.id && hasBacking(this.track) && this.s.playing) {
      this.set({ playing: false });
      if (this.desktop) void this.o.audio.pauseAudio();
    }
  }

  /**
   * The frame's engine error or reconnect, and the revision of the applied outputs: a new problem
   * or outputs applied anew reset the player.
   */
  setEngineProblem(problem: boolean, outputRevision: number | null = this.outputRevision): void {
    const was = this.engineProblem;
    const reapplied = this.outputRevision !== null && outputRevision !== this.outputRevision;
    this.engineProblem = problem;
    this.outputRevision = outputRevision;
    if ((problem && !was) || reapplied) this.reset();
    if (!problem && (was || reapplied)) {
      this.set({ resetting: false });
      // The reset dropped the song's loading, and a new device holds none of its audio.
      if (this.desktop && !this.closed) void this.changeSong(this.s.index);
    }
  }

  // ------------------------------------------------------------ actions

  /** The group as this device sees it: a member follows the master, the master announces. */
  get groupRole(): 'member' | 'master' | 'connecting' | null {
    const group = this.o.links.group.state();
    if (group.status === 'disconnected') return null;
    if (group.status === 'connecting') return 'connecting';
    return group.master ? 'master' : 'member';
  }

  playPause(): void {
    const role = this.groupRole;
    if (role === 'member' && !this.s.playing) return;
    if (role === 'connecting' && !this.s.playing) {
      this.set({ message: this.o.links.group.state().problem ?? this.o.texts.groupReconnecting });
      return;
    }
    if (this.engineProblem || this.s.resetting) return;
    if (role === 'master') {
      const timing = trackTiming(this.track);
      const at = this.s.position >= timing.total - 0.001 ? (timing.starts[0] ?? 0) : this.s.position;
      void this.o.links.group.sendTransport(this.track, at, !this.s.playing).then((sent) => {
        if (!sent && !this.closed) this.localToggle();
      });
      return;
    }
    this.localToggle();
  }

  private localToggle(): void {
    this.nativelyDriven = false;
    const track = this.track;
    if (this.audioProblemTrackId === track.id && hasBacking(track)) {
      const files = (track.audioStems ?? []).map((stem) => stem.fileName || stem.name).join(', ');
      this.set({ playing: false, message: `${this.o.texts.audioFolder}: ${files}` });
      return;
    }
    if (this.s.pause) {
      this.startNow();
      return;
    }
    this.set({ message: null });
    if (this.s.playing) {
      if (this.s.countingIn) this.endCountIn();
      this.set({ playing: false });
      if (this.audioMode) void this.o.audio.pauseAudio();
      this.o.links.cues.releaseHeld();
      return;
    }
    const timing = trackTiming(track);
    const first = timing.starts[0] ?? 0;
    if (this.s.position >= timing.total - 0.001) this.localSeek(first);
    if (this.desktop && track.precount && Math.abs(this.s.position - first) <= 0.06) {
      this.startCountIn();
      return;
    }
    this.o.links.cues.onPlay(track);
    this.set({ playing: true });
    this.followPlay();
  }

  stop(): void {
    if (this.groupRole === 'master') {
      void this.o.links.group.sendTransport(this.track, this.firstStart(), false);
      return;
    }
    this.set({ pause: null });
    if (this.s.countingIn) this.endCountIn();
    this.endHandling = false;
    this.set({ playing: false, message: null });
    this.o.links.cues.releaseHeld();
    void this.o.audio.setAudioVolumes(1);
    if (this.desktop) void this.o.audio.pauseAudio();
    this.localSeek(this.firstStart());
  }

  seek(seconds: number): void {
    const total = trackTiming(this.track).total;
    this.seekOrAnnounce(Math.max(0, Math.min(total, seconds)));
  }

  private seekOrAnnounce(t: number): void {
    if (this.groupRole === 'master') void this.o.links.group.sendTransport(this.track, t, this.s.playing);
    else this.localSeek(t);
  }

  private localSeek(t: number): void {
    if (this.range && (t < this.range.start || t >= this.range.end)) {
      this.range = null;
      if (this.audioMode) void this.o.loader.applyPlan(this.track, null);
    }
    const generation = ++this.generation;
    this.endHandling = false;
    this.set({ position: t, message: null });
    this.o.links.cues.restoreAt(this.track, t);
    if (this.audioMode) {
      this.seeking = true;
      void this.o.audio.seekAudio(t).finally(() => {
        if (this.current(generation)) this.seeking = false;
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
    const index = this.s.index + step;
    const role = this.groupRole;
    if (role === 'member' || index < 0 || index >= this.tracks.length) return;
    if (role !== null) this.o.links.group.withdraw();
    this.endSetlist();
    this.endHandling = false;
    this.set({ pause: null, message: null });
    this.setIndex(index);
  }

  previousBlock(): void {
    const { starts } = trackTiming(this.track);
    const block = currentBlockIndex(starts, this.s.position);
    if (block > 0) this.seekOrAnnounce(starts[block - 1]);
  }

  nextBlock(): void {
    const { starts } = trackTiming(this.track);
    const block = currentBlockIndex(starts, this.s.position);
    if (block + 1 < starts.length) this.seekOrAnnounce(starts[block + 1]);
  }

  /** Seeks to 0 s (`block` false) or the current block's start. */
  toStart(block: boolean): void {
    if (this.s.loading || this.s.countingIn || this.s.pause || this.groupRole === 'member') return;
    const { starts } = trackTiming(this.track);
    this.seekOrAnnounce(block ? starts[currentBlockIndex(starts, this.s.position)] ?? 0 : 0);
  }

  setRate(rate: number): void {
    const r = clampRate(rate);
    const track = this.track;
    this.set({ rateBusy: true });
    this.o.onPatchTrack?.(track.id, { playbackRate: r });
    const generation = this.generation;
    void this.o.audio.setPlaybackRate(r).then(async () => {
      if (!this.current(generation)) return;
      if (this.s.metronomeOn) {
        await this.sendGrid(track);
        await this.o.audio.setMetronomeEnabled(true);
      }
      if (this.current(generation)) this.set({ rateBusy: false });
    });
  }

  toggleAutoAdvance(): void {
    if (this.range || this.groupRole === 'member') return;
    const on = !this.s.autoAdvance;
    this.set({ autoAdvance: on });
    if (on) {
      void this.armSetlist();
      return;
    }
    this.endSetlist();
    void this.scheduleOwnTimelines();
    if (this.s.pause) {
      this.set({ pause: null, playing: false, message: this.o.texts.trackPause });
      if (this.desktop) void this.o.audio.pauseAudio();
    }
  }

  /** A controller's song action: the manual cues of a song in midi-script mode. */
  async songAction(action: string, trigger: 'press' | 'release'): Promise<void> {
    const track = this.track;
    const texts = this.o.texts;
    const unavailable = trigger === 'press' ? texts.midiSongActionUnavailable : null;
    if (track.presetControlMode !== 'midi-script') {
      if (unavailable) this.set({ message: unavailable });
      return;
    }
    let outcome;
    try {
      outcome = (await this.o.links.cues.manual?.(track, action, trigger)) ?? 'no-action';
    } catch (error) {
      if (!this.closed && this.track.id === track.id) this.set({ message: `MIDI: ${String(error)}` });
      return;
    }
    if (this.closed || this.track.id !== track.id) return;
    if (outcome === 'no-action' && unavailable) this.set({ message: unavailable });
    if (outcome === 'no-device') this.set({ message: texts.midiSongDeviceUnavailable });
  }

  setMetronome(on: boolean): void {
    this.set({ metronomeOn: on });
    if (!this.desktop || this.s.loading) return;
    if (!on || (this.s.pause && !this.nativelyDriven)) {
      void this.o.audio.setMetronomeEnabled(false);
      return;
    }
    if (this.s.countingIn) return;
    void this.sendGrid(this.track).then(() => this.o.audio.setMetronomeEnabled(true));
  }

  /** Leaves the view: nothing may keep playing or stay muted. */
  close(): void {
    this.closed = true;
    this.generation += 1;
    this.clearCountInTimer();
    this.set({ countingIn: false });
    this.endSetlist(false);
    this.o.links.cues.releaseHeld();
    if (!this.desktop) return;
    void this.o.links.setlist.cancel().catch(() => undefined);
    void this.o.audio.pauseAudio();
    void this.o.audio.setMetronomeEnabled(false);
    void this.o.audio.setAudioVolumes(1);
  }

  // ------------------------------------------------------------ the song change sequence

  private setIndex(index: number): void {
    if (index === this.s.index && this.s.readyTrackId === this.track.id) return;
    this.set({ index });
    void this.changeSong(index);
  }

  private async changeSong(index: number): Promise<void> {
    let track = this.tracks[index];
    if (!track) return;
    if (this.s.countingIn || this.countInTimer) this.endCountIn();
    this.endHandling = false;
    this.loadedId = null;
    this.nativelyDriven = false;
    this.engineEnd = null;
    this.scheduledAccepted = false;
    this.seeking = false;
    this.range = null;
    const generation = ++this.generation;
    this.o.links.presets.reset();
    this.o.links.cues.releaseHeld();
    this.resetBoard(track);
    this.forgetBlockSounds();
    const first = this.firstStart(track);
    // Loading from the first moment: the pause word would let a key start a song not yet loaded.
    this.set({
      mode: this.desktop ? 'loading' : 'virtual',
      loading: this.desktop,
      readyTrackId: null,
      rateBusy: false,
      position: first,
      message: null,
    });
    this.o.links.cues.onLoad(track);
    if (!this.desktop) {
      if (this.s.playing && !this.s.pause) this.o.links.cues.onPlay(track);
      this.set({ readyTrackId: track.id });
      this.applyChosen();
      return;
    }
    await this.o.audio.pauseAudio();
    if (!this.current(generation)) return;
    this.set({ loading: true });
    try {
      await this.o.links.setlist.cancel();
    } catch (error) {
      // Nothing of the set list may run on: the song is not loaded over it.
      if (this.current(generation)) this.set({ loading: false, mode: 'virtual', readyTrackId: track.id, message: String(error) });
      return;
    }
    await this.measureLater(index, generation);
    if (!this.current(generation)) return;
    let duration: number | null = null;
    try {
      duration = await this.o.loader.load(track);
    } catch (error) {
      if (this.current(generation)) this.set({ message: String(error) });
    }
    if (!this.current(generation)) return;
    if (duration === null) {
      const pause = this.s.pause;
      const late = pause && pause.nextTrackId === track.id && pause.until <= this.o.links.clock.now();
      this.set({ mode: 'virtual', loading: false, readyTrackId: track.id, ...(late ? { pause: null } : {}) });
      return;
    }
    // The plan and the set list end the song where its audio ends, not where its bars do.
    if (hasBacking(track)) {
      this.applyDuration(track.id, duration);
      track = this.track;
    }
    this.loadedId = track.id;
    this.set({ mode: 'audio' });
    await this.o.audio.setAudioOffset(isFiniteNumber(track.offsetMs) ? track.offsetMs : 0);
    await this.o.loader.applyPlan(track, this.range);
    await this.o.audio.seekAudio(first);
    if (!this.current(generation)) return;
    if (this.s.pause) this.nativelyDriven = true;
    if (this.s.metronomeOn) {
      await this.sendGrid(track);
      await this.o.audio.setMetronomeEnabled(true);
    } else {
      await this.o.audio.setMetronomeEnabled(false);
    }
    if (!this.current(generation)) return;
    // With the set list played by the engine, the song starts once the set list is handed over.
    if (this.localSetlistMode) await this.armSetlist();
    if (!this.current(generation)) return;
    // Otherwise it starts once the engine has the song's presets and cues, so its opening sound is on time.
    await this.scheduleOwnTimelines(true);
    if (!this.current(generation)) return;
    this.set({ loading: false, readyTrackId: track.id });
    this.applyChosen();
    const pause = this.s.pause;
    if (this.s.playing && !this.engineProblem && pause && pause.nextTrackId === track.id) {
      this.nativelyDriven = true;
      if (this.s.metronomeOn) void this.o.audio.setMetronomeEnabled(true);
      // The countdown copies the break every 100 ms, and the start may come just after the
      // countdown ended it: the break is known by its end and its song.
      const isCurrent = () =>
        this.current(generation) && this.s.playing && sameBreak(this.s.pause ?? this.breakEndedOnTime, pause);
      try {
        this.scheduledAccepted = await this.o.links.clock.scheduleStart(pause.until, first, isCurrent, () =>
          this.o.audio.playAudio(),
        );
      } catch (error) {
        if (this.current(generation)) this.set({ playing: false, message: String(error) });
      }
      return;
    }
    if (this.s.playing && !this.engineProblem) void this.o.audio.playAudio();
    this.prefetchNext(generation);
  }

  /**
   * The later songs' audio lengths, for the set list the engine plays them by: a song never loaded
   * here is loaded once to measure it, before the current song is loaded again.
   */
  private async measureLater(index: number, generation: number): Promise<void> {
    for (const later of this.tracks.slice(index + 1)) {
      if (!this.current(generation)) return;
      if (isFiniteNumber(later.audioDurSec) || !hasBacking(later) || this.unmeasurable.has(later.id)) continue;
      const seconds = await this.o.loader.measure(later);
      if (seconds !== null) this.applyDuration(later.id, seconds);
      else if (this.current(generation)) this.unmeasurable.add(later.id);
    }
  }

  /** A measured audio length goes onto the song here at once, and into the project. */
  private applyDuration(trackId: string, seconds: number): void {
    let changed = false;
    this.tracks = this.tracks.map((t) => {
      if (t.id !== trackId) return t;
      const next = withAudioDuration(t, seconds);
      if (t.audioDurSec === seconds && next.blocks === t.blocks) return t;
      changed = true;
      return next;
    });
    if (changed) this.o.onAudioDuration?.(trackId, seconds);
  }

  /**
   * The song's cue and preset timelines from the view, unless the engine's set list fires them;
   * settles once both requests have. `loading` lets the song change schedule them before it ends.
   */
  private async scheduleOwnTimelines(loading = false): Promise<void> {
    const track = this.track;
    if (this.armed || !this.audioMode || (this.s.loading && !loading) || this.loadedId !== track.id) return;
    const generation = this.generation;
    this.timelinesPending += 1;
    try {
      const [, presets] = await Promise.all([
        this.o.links.cues.scheduleTimeline(track, this.range),
        this.o.links.presets.scheduleTimeline(track, this.range),
      ]);
      if (this.current(generation) && this.track.id === track.id) this.enginePresets = presets === true;
    } finally {
      this.timelinesPending -= 1;
    }
  }

  private prefetchNext(generation: number) {
    const next = this.tracks[this.s.index + 1];
    if (!next || !this.s.autoAdvance || this.track.loop || this.range || this.armed) return;
    this.o.loader.prefetch(next).catch((error: unknown) => {
      if (this.current(generation)) this.set({ message: String(error) });
    });
  }

  private followPlay() {
    if (!this.audioMode || this.s.loading || this.engineProblem || this.s.resetting) return;
    void (this.s.playing ? this.o.audio.playAudio() : this.o.audio.pauseAudio());
  }

  private async sendGrid(track: Track) {
    const { starts } = trackTiming(track);
    const index = currentBlockIndex(starts, this.s.position);
    const block = track.blocks[index];
    if (!block) return;
    // The click counts the signature's note value; bpm counts quarters.
    await this.o.audio.setMetronome((block.bpm * block.sig[1]) / 4, block.sig[0], starts[index] ?? 0);
  }

  // ------------------------------------------------------------ block sounds switched by the page

  private forgetBlockSounds() {
    this.enginePresets = false;
    this.soundPlayed = null;
    this.soundPrepared = null;
  }

  /**
   * An automatic song whose presets the engine does not play (virtual mode, or no preset timeline
   * taken) switches its block presets here:
   * the current block's when it changes and no break runs, and the upcoming one's ahead of it.
   */
  private followBlockSounds() {
    const track = this.track;
    if (track.presetControlMode !== 'automatic' || this.armed || this.s.loading || this.s.readyTrackId !== track.id) return;
    // Until the engine answers whether it takes the presets, the page leaves them alone.
    if (this.audioMode && (this.enginePresets || this.timelinesPending > 0)) return;
    const { starts, total } = trackTiming(track);
    const current = currentBlockIndex(starts, this.s.position);
    let upcoming = current;
    if (this.s.playing && !this.s.countingIn) {
      const range = this.range;
      const blocks = range ? track.blocks.filter((_, i) => (starts[i] ?? 0) < range.end) : track.blocks;
      upcoming = presetLeadIndex(blocks, starts, range ? range.end : total, this.s.position, current, rateOf(track), !range && !!track.loop);
    }
    const played = `${track.id}:${current}`;
    const play = !this.s.pause && played !== this.soundPlayed;
    const prepared = `${track.id}:${upcoming}`;
    if (!play && prepared === this.soundPrepared) return;
    if (play) this.soundPlayed = played;
    this.soundPrepared = prepared;
    this.o.links.presets.blockSounds?.(this.soundSong(), current, upcoming, play);
  }

  // ------------------------------------------------------------ the manual pedalboard

  private resetBoard(track: Track) {
    this.boardTouched = false;
    this.set({ board: boardStart(this.project, track) });
  }

  private get onBoard() {
    return this.track.presetControlMode === 'pedalboard';
  }

  /** The song the board's requests are bound to, as things stand now. */
  soundSong(): SoundSong {
    const track = this.track;
    const generation = this.generation;
    const isCurrent = () => this.current(generation) && this.track.id === track.id;
    return {
      track,
      entryIndex: this.s.index,
      // The engine knows the song as its own once its plan is applied, when the song is ready.
      audio: this.audioMode && this.loadedId === track.id && this.s.readyTrackId === track.id && !this.s.loading,
      loading: this.s.loading || this.s.mode === 'loading',
      setlistOwns: this.armed && !this.boardTouched,
      isCurrent,
      fail: (text) => {
        if (isCurrent()) this.set({ message: `MIDI: ${text}` });
      },
    };
  }

  /** The current bank as the companion holds it. */
  boardBank(): ReturnType<StageLinks['pedalboard']['bank']> {
    return this.o.links.pedalboard.bank(this.soundSong(), this.s.board.bankIndex);
  }

  bankStep(step: number): void {
    if (!this.onBoard || isClassic(this.project)) return;
    const banks = projectBanks(this.project);
    const bankIndex = stepIndex(this.s.board.bankIndex, step, banks.length);
    this.boardTouched = true;
    this.o.links.presets.reset();
    this.set({ board: { ...this.s.board, bankIndex } });
    const first = firstBankPreset(this.project, banks[bankIndex]);
    if (first) this.choosePreset(first);
  }

  chooseSlot(slot: number): void {
    if (!this.onBoard || isClassic(this.project)) return;
    const { bankIndex } = this.s.board;
    const id = projectBanks(this.project)[bankIndex]?.presetIds[slot] ?? null;
    const bank = this.boardBank();
    if (!id || bank.unavailable.includes(slot) || !this.project.presets.some((p) => p.id === id)) return;
    this.choosePreset(id);
  }

  classicStep(step: number): void {
    if (!this.onBoard || !isClassic(this.project)) return;
    const stations = padPresets(this.project);
    if (stations.length === 0) return;
    const at = stations.indexOf(this.s.board.presetId ?? '');
    const next = at < 0 ? (step > 0 ? 0 : stations.length - 1) : stepIndex(at, step, stations.length);
    this.choosePreset(stations[next]);
  }

  /** A controller's preset: only one that is on the pedalboard. */
  padPreset(presetId: string): void {
    const banks = projectBanks(this.project);
    const onPad = isClassic(this.project)
      ? padPresets(this.project).includes(presetId)
      : banks.some((bank) => bank.presetIds.slice(0, 4).includes(presetId));
    if (onPad && this.project.presets.some((p) => p.id === presetId)) this.choosePreset(presetId);
  }

  /** A preset chosen on the board; switches of the old preset that are on and not the new one's go off. */
  choosePreset(presetId: string): void {
    if (!this.onBoard) return;
    const link = this.o.links.pedalboard;
    const { presetId: before, mods } = this.s.board;
    const keep = new Set(link.mods(presetId).map((m) => m.id));
    if (before) {
      for (const mod of link.mods(before)) {
        if (mods[mod.id] && !keep.has(mod.id)) link.control(this.soundSong(), before, mod.cc, false);
      }
    }
    this.boardTouched = true;
    this.o.links.presets.reset();
    const kept = Object.fromEntries(Object.entries(mods).filter(([id]) => keep.has(id)));
    this.set({ board: { ...this.s.board, presetId, mods: kept } });
    this.applyChosen();
  }

  toggleMod(effectId: string): void {
    const { presetId, mods } = this.s.board;
    if (!this.onBoard || !presetId || this.preparing || this.boardBank().loading) return;
    const mod = this.o.links.pedalboard.mods(presetId).find((m) => m.id === effectId);
    if (!mod) return;
    const on = !mods[effectId];
    this.set({ board: { ...this.s.board, mods: { ...mods, [effectId]: on } } });
    this.o.links.pedalboard.control(this.soundSong(), presetId, mod.cc, on);
  }

  private applyChosen() {
    const { presetId, bankIndex } = this.s.board;
    if (!this.onBoard || !presetId || this.s.loading || this.s.pause || (this.armed && !this.boardTouched)) return;
    this.o.links.pedalboard.apply(this.soundSong(), presetId, bankIndex);
  }

  // ------------------------------------------------------------ the engine's set list

  private get localSetlistMode() {
    return this.desktop && this.s.autoAdvance && !this.range && this.groupRole === null;
  }

  /** Arms the engine's set list from the current song when everything allows it, else ends it. */
  private async armSetlist(): Promise<void> {
    const track = this.track;
    const held = this.s.mode === 'audio' && this.loadedId === track.id;
    if (this.closed || !this.localSetlistMode || this.engineProblem || this.s.resetting || !held) {
      if (this.armed) this.endSetlist();
      return;
    }
    const generation = ++this.setlistGeneration;
    const isCurrent = () => !this.closed && generation === this.setlistGeneration;
    this.armed = true;
    this.setlistError = null;
    const tracks = this.tracks;
    try {
      const sent = await this.o.links.setlist.arm(tracks, this.s.index, isCurrent);
      if (!isCurrent()) return;
      if (sent) {
        this.lastSentIndex = tracks.length - 1;
        this.o.links.cues.engineFires?.(track);
      } else this.armed = false;
    } catch (error) {
      if (!isCurrent()) return;
      const text = String(error);
      // The engine moved on while this was prepared: follow it there and hand over from there.
      if (text.includes('native set-list current') && (await this.followMovedSetlist(generation))) return;
      if (!isCurrent()) return;
      this.endSetlist();
      this.set({ autoAdvance: false, message: text });
    }
  }

  private async followMovedSetlist(generation: number): Promise<boolean> {
    const status = await this.o.audio.readAudioStatus();
    if (!status || generation !== this.setlistGeneration || this.closed) return false;
    const index = status.setlist_index;
    if (!status.setlist_active || index === null || this.tracks[index]?.id !== status.track_id) return false;
    if (index !== this.s.index) this.takeOver(index, status);
    void this.armSetlist();
    return true;
  }

  /** Ends the engine's set list; `send` false when the caller cancels it itself. */
  private endSetlist(send = true): void {
    const was = this.armed;
    this.setlistGeneration += 1;
    this.armed = false;
    this.setlistError = null;
    if (!was || !send || !this.desktop) return;
    void this.o.links.setlist.cancel().catch((error: unknown) => {
      if (!this.closed) this.set({ message: String(error) });
    });
  }

  /** The engine's set list moved to the song at `index`: it is taken over as it plays. */
  private takeOver(index: number, status: AudioStatus): void {
    const track = this.tracks[index];
    if (this.s.countingIn || this.countInTimer) this.endCountIn();
    this.generation += 1;
    this.loadedId = track.id;
    this.nativelyDriven = true;
    this.scheduledAccepted = true;
    this.endHandling = false;
    this.seeking = false;
    this.engineEnd = null;
    this.range = null;
    this.o.links.presets.reset();
    this.o.links.cues.releaseHeld();
    this.o.links.cues.engineFires?.(track);
    this.resetBoard(track);
    this.forgetBlockSounds();
    this.set({ index, mode: 'audio', loading: false, readyTrackId: track.id, position: status.position, rateBusy: false });
  }

  /** One status of the engine while its set list runs. */
  private followSetlist(status: AudioStatus, patch: Partial<PlayerState>): void {
    const index = status.setlist_index;
    const entry = index === null ? undefined : this.tracks[index];
    if (status.setlist_active && index !== null && entry && entry.id === status.track_id) {
      if (index !== this.s.index) this.takeOver(index, status);
      const wait = status.transition_wait_ms;
      if (isFiniteNumber(wait) && wait > 0) {
        patch.pause = { until: this.o.links.clock.now() + wait, nextTrackId: entry.id, countdown: wait / 1000 };
      } else if (this.s.pause) {
        patch.pause = null;
      }
    }
    if (status.setlist_error !== this.setlistError) {
      this.setlistError = status.setlist_error;
      if (status.setlist_error) patch.message = status.setlist_error;
    }
    const endOfSet = status.end_remaining_ms !== null && index === this.lastSentIndex;
    if (!status.playing && (endOfSet || status.setlist_error)) patch.playing = false;
  }

  // ------------------------------------------------------------ count-in

  private startCountIn() {
    const track = this.track;
    const block = track.blocks[0];
    const first = this.firstStart(track);
    this.o.links.cues.onPlay(track);
    this.set({ countingIn: true, position: first, playing: true });
    void this.o.audio.setAudioVolumes(0);
    if (this.audioMode) void this.o.audio.seekAudio(first);
    void this.o.audio.setMetronome(Math.max(1, block?.bpm ?? 120), Math.max(1, block?.sig[0] ?? 4), first);
    void this.o.audio.setMetronomeEnabled(true);
    this.followPlay();
    const generation = this.generation;
    this.countInTimer = setTimeout(() => {
      this.countInTimer = null;
      if (!this.current(generation) || !this.s.countingIn) return;
      if (this.audioMode) void this.o.audio.seekAudio(first);
      void this.o.audio.setAudioVolumes(1);
      // Back from the count-in's quarters to the block's own grid.
      if (this.s.metronomeOn) void this.sendGrid(track);
      void this.o.audio.setMetronomeEnabled(this.s.metronomeOn);
      this.set({ position: first, countingIn: false });
    }, countInMs(track, rateOf(track)) + COUNT_IN_MARGIN_MS);
  }

  private clearCountInTimer() {
    if (this.countInTimer !== null) clearTimeout(this.countInTimer);
    this.countInTimer = null;
  }

  /** Every way out of a count-in gives the backing its volume back. */
  private endCountIn() {
    this.clearCountInTimer();
    if (this.desktop) {
      void this.o.audio.setAudioVolumes(1);
      void this.o.audio.setMetronomeEnabled(this.s.metronomeOn);
    }
    this.set({ countingIn: false });
  }

  // ------------------------------------------------------------ the engine going away

  private reset() {
    // A load under way was cut off with everything else; the reload comes when the engine is back.
    this.set({ resetting: true, loading: false });
    this.generation += 1;
    this.seeking = false;
    this.endHandling = false;
    this.engineEnd = null;
    this.scheduledAccepted = false;
    this.nativelyDriven = false;
    this.endSetlist();
    this.o.links.presets.reset();
    this.forgetBlockSounds();
    if (this.s.countingIn || this.countInTimer) this.endCountIn();
    this.set({ pause: null, playing: false });
    this.o.links.group.setReady(false);
    if (!this.desktop) return;
    void this.o.audio.pauseAudio();
    void this.o.audio.setMetronomeEnabled(false);
    void this.o.audio.cancelScheduledStart();
  }

  // ------------------------------------------------------------ timers

  /** Every 50 ms with the elapsed seconds. */
  tick(dt: number): void {
    if (this.closed) return;
    const track = this.track;
    if (this.audioMode) {
      if (!this.polling && !this.seeking) void this.poll();
    } else if (this.s.playing && !this.s.pause) {
      let position = this.s.position + dt * rateOf(track);
      const range = this.range;
      if (range && position >= range.end) {
        position = range.start + ((position - range.end) % (range.end - range.start));
        this.o.links.cues.restoreAt(track, position);
      } else {
        this.o.links.cues.due(track, this.s.position, position);
      }
      this.set({ position });
    }
    this.checkEnd();
    this.followBlockSounds();
  }

  private async poll() {
    const generation = this.generation;
    this.polling = true;
    let status: AudioStatus | null = null;
    try {
      status = await this.o.audio.readAudioStatus();
    } finally {
      this.polling = false;
    }
    if (!status || !this.current(generation)) return;
    if (status.error) {
      if (!this.s.resetting) this.reset();
      this.set({ message: status.error });
      return;
    }
    if (this.s.resetting && !this.engineProblem) this.set({ resetting: false });
    const patch: Partial<PlayerState> = { position: status.position };
    if (this.armed) this.followSetlist(status, patch);
    this.preparing = status.pedalboard_preparing;
    const preparingText = this.o.texts.pedalboardPreparing;
    if (status.pedalboard_preparing && !status.playing) patch.message = preparingText;
    else if (this.s.message === preparingText) patch.message = null;
    this.engineEnd = isFiniteNumber(status.end_remaining_ms) ? this.o.links.clock.now() + status.end_remaining_ms : null;
    if (this.nativelyDriven && status.playing && !this.s.playing) patch.playing = true;
    if (status.warning !== this.warning) {
      if (status.warning) patch.message = status.warning;
      else if (this.s.message === this.warning) patch.message = null;
      this.warning = status.warning;
    }
    this.set(patch);
    this.checkEnd();
  }

  private checkEnd() {
    if (!this.s.playing || this.armed) return;
    const track = this.track;
    const total = trackTiming(track).total;
    if (this.s.position < total - 0.001) return;
    if (this.audioMode && (track.loop || this.engineEnd === null)) return;
    this.songEnd();
  }

  private songEnd() {
    if (this.endHandling || this.s.countingIn || this.s.pause || this.engineProblem || this.s.resetting) return;
    this.endHandling = true;
    if (this.groupRole === 'member') {
      // The master decides what comes next.
      this.set({ playing: false });
      if (this.audioMode) void this.o.audio.pauseAudio();
      return;
    }
    const track = this.track;
    const timing = trackTiming(track);
    const first = timing.starts[0] ?? 0;
    if (track.loop) {
      this.set({ position: first, message: null });
      this.o.links.cues.onPlay(track);
      if (this.audioMode) {
        const generation = this.generation;
        void (async () => {
          await this.o.loader.applyPlan(track, this.range);
          if (!this.current(generation)) return;
          await this.o.audio.seekAudio(first);
          if (this.current(generation)) await this.o.audio.playAudio();
        })();
      }
      if (this.desktop && this.s.metronomeOn) void this.sendGrid(track).then(() => this.o.audio.setMetronomeEnabled(true));
      this.endHandling = false;
      return;
    }
    const next = this.tracks[this.s.index + 1];
    if (next && this.s.autoAdvance && !this.range) {
      const seconds = breakSeconds(track);
      if (seconds > 0) {
        const until = (this.engineEnd ?? this.o.links.clock.now()) + seconds * 1000;
        this.set({ pause: { until, nextTrackId: next.id, countdown: seconds }, position: timing.total });
        if (this.desktop) {
          void this.o.audio.pauseAudio();
          void this.o.audio.setMetronomeEnabled(false);
        }
      }
      this.setIndex(this.s.index + 1);
      return;
    }
    if (next) {
      this.set({ playing: false });
      if (this.desktop) void this.o.audio.pauseAudio();
      this.setIndex(this.s.index + 1);
      this.set({ message: this.o.texts.trackPause });
      return;
    }
    this.set({ playing: false, position: timing.total, message: this.o.texts.endReached });
    if (this.desktop) void this.o.audio.pauseAudio();
  }

  /** Every 100 ms: the break's countdown and its end. */
  breakTick(): void {
    const pause = this.s.pause;
    // The engine's set list counts its own breaks down; its status renews the countdown.
    if (!pause || this.closed || this.armed) return;
    const countdown = Math.max(0, (pause.until - this.o.links.clock.now()) / 1000);
    if (countdown > 0) {
      if (countdown !== pause.countdown) this.set({ pause: { ...pause, countdown } });
      return;
    }
    const track = this.track;
    if (track.id !== pause.nextTrackId) return;
    const canStart = this.s.mode === 'virtual' || (this.loadedId === track.id && this.scheduledAccepted);
    if (!canStart) {
      if (countdown !== pause.countdown) this.set({ pause: { ...pause, countdown } });
      return;
    }
    this.breakEndedOnTime = pause;
    this.set({ pause: null, message: null });
    if (this.s.playing && this.audioMode && this.loadedId === track.id && !this.nativelyDriven) void this.o.audio.playAudio();
    this.o.links.cues.onPlay(track);
  }

  private startNow() {
    const track = this.track;
    this.set({ pause: null, message: null, playing: true });
    this.o.links.cues.onPlay(track);
    this.nativelyDriven = false;
    if (this.desktop && this.loadedId === track.id) void this.o.audio.playAudio();
  }
}
