// The editor's transport on the audio engine: play, pause, stop, seek, block repeat, song
// repeat, the metronome on each block's tempo, and following the engine's position.
//
// Every action raises the transport generation, and every asynchronous step checks it: the
// newest action wins and an older one sends nothing more once it notices.

import { trackTiming, type Block, type Track, type TrackTiming } from '../../../project';
import type { AudioClient } from '../api/audioClient';
import { errorText } from '../api/nativeBridge';
import type { BlockPresetLink, CueLink } from '../api/ports';
import { clickGrid, type TimeRange } from './plan';
import { blockStemStates, hasStems, type OutputRef } from './stems';
import { END_MARGIN, blockIndexAt, blockToPrepareAt, currentBlockRange, playStartPosition } from './transportRules';

export interface TransportState {
  playing: boolean;
  /** From a play request until it has settled. */
  starting: boolean;
  /** Song seconds. */
  position: number;
  /** The block repeat. */
  loopRange: TimeRange | null;
  metronomeOn: boolean;
  rateApplying: boolean;
}

export interface TransportHost {
  client: AudioClient;
  loader: {
    loadTrackAudio(track: Track): Promise<number | null>;
    isLoadedFor(trackId: string): boolean;
    forget(): void;
  };
  presets: BlockPresetLink;
  cues: CueLink;
  /** The selected song as the current set-list mode presents it. */
  track(): Track | null;
  outputs(): readonly OutputRef[];
  audioAvailable(): boolean;
  returnToStart(): boolean;
  /** Cues go out only outside the perform view. */
  performOpen(): boolean;
  selectedBlockId(): string | null;
  /** Selecting a block also sends its preset. */
  selectBlock(blockId: string): void;
  /** The block's stems could not be switched on: the audio notice of kind "mix". */
  mixFailed(track: Track): void;
  /** A failure for the MIDI and companion notice. */
  showProblem(text: string): void;
}

const CUE_EARLY = 0.002;
const initialState: TransportState = {
  playing: false,
  starting: false,
  position: 0,
  loopRange: null,
  metronomeOn: true,
  rateApplying: false,
};

export class EditorTransport {
  private state: TransportState = initialState;
  private readonly listeners = new Set<() => void>();
  private generation = 0;
  private cueGeneration = 0;
  private rateGeneration = 0;
  private cueChain: Promise<unknown> = Promise.resolve();
  private returnPosition = 0;
  private cuePointer = 0;
  private following = false;
  private referenceBlock = -1;
  private shownBlock = -1;

  constructor(private readonly host: TransportHost) {}

  // ------------------------------------------------------------ store

  getState = (): TransportState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<TransportState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  // ------------------------------------------------------------ helpers

  private get native(): boolean {
    return this.host.client.hasNativeCore;
  }

  private timing(track: Track): TrackTiming {
    return trackTiming(track);
  }

  private sendCues(send: (cues: CueLink, track: Track) => Promise<void>): void {
    const track = this.host.track();
    if (!track || track.presetControlMode !== 'midi-script' || this.host.performOpen()) return;
    const generation = this.cueGeneration;
    this.cueChain = this.cueChain
      .then(() => (generation === this.cueGeneration ? send(this.host.cues, track) : undefined))
      .catch((error: unknown) => console.error('MIDI cues:', errorText(error)));
  }

  /** Switches the song's stems to their state in one block; a song without stems needs nothing. */
  private applyStemStates(track: Track, block: Block | undefined): Promise<boolean> {
    if (!hasStems(track)) return Promise.resolve(true);
    if (!this.host.loader.isLoadedFor(track.id)) return Promise.resolve(false);
    return this.host.client.setStems(blockStemStates(track, block, this.host.outputs()));
  }

  private async setMetronomeAt(track: Track, position: number, on: boolean): Promise<void> {
    const { client } = this.host;
    if (!on) {
      await client.setMetronomeEnabled(false);
      return;
    }
    const { starts } = this.timing(track);
    const i = blockIndexAt(starts, position);
    const block = track.blocks[i];
    if (!block) return;
    const grid = clickGrid(block, starts[i]);
    await client.setMetronome(grid.bpm, grid.beats, grid.phaseSeconds);
    await client.setMetronomeEnabled(true);
  }

  private report(error: unknown): void {
    this.host.showProblem(errorText(error));
  }

  // ------------------------------------------------------------ actions

  togglePlay(): void {
    if (this.state.playing || this.state.starting) void this.pause();
    else void this.playFrom(this.state.position);
  }

  async playFrom(position: number): Promise<void> {
    const { host } = this;
    const { client } = host;
    const requested = host.track();
    if (!this.native || !requested || !host.audioAvailable()) return;
    const generation = ++this.generation;
    const current = () => this.generation === generation && host.audioAvailable();
    this.set({ starting: true });
    try {
      if (this.state.playing) {
        this.set({ playing: false });
        await client.pauseAudio();
        if (!current()) return;
      }
      const duration = await host.loader.loadTrackAudio(requested);
      if (duration === null || !current()) return;
      // The load may have measured the song and laid its blocks out anew.
      const track = host.track() ?? requested;
      const timing = this.timing(track);
      const loop = this.state.loopRange;
      const start = playStartPosition(position, loop, duration, timing.starts[0] ?? 0);
      await client.setAudioOffset(track.offsetMs ?? 0);
      if (!current()) return;
      const index = blockIndexAt(timing.starts, start);
      const block = track.blocks[index];
      if (!(await this.applyStemStates(track, block))) {
        if (current()) {
          host.loader.forget();
          host.mixFailed(track);
        }
        return;
      }
      if (!current()) return;
      await client.sendLoopPlan(loop);
      if (!current()) return;
      this.returnPosition = start;
      this.set({ position: start });
      this.referenceBlock = loop ? blockIndexAt(timing.starts, loop.start) : index;
      this.shownBlock = this.referenceBlock;
      if (block) {
        if (host.selectedBlockId() === block.id) host.presets.sendNow(track, block);
        else host.selectBlock(block.id);
      }
      this.cuePointer = start;
      if (loop && start === loop.start) this.sendCues((cues, t) => cues.afterJump(t, start, start));
      else this.sendCues((cues, t) => cues.restoreAt(t, start));
      await client.seekAudio(start);
      if (!current()) return;
      await this.setMetronomeAt(track, start, this.state.metronomeOn);
      if (!current()) return;
      await client.playAudio();
      if (current()) this.set({ playing: true });
    } catch (error) {
      if (current()) this.report(error);
    } finally {
      if (this.generation === generation) this.set({ starting: false });
    }
  }

  async pause(): Promise<void> {
    const { client } = this.host;
    const generation = ++this.generation;
    this.set({ starting: false, playing: false });
    void this.host.cues.releaseHeld();
    await client.pauseAudio();
    await client.setMetronomeEnabled(false);
    const status = await client.readAudioStatus();
    if (this.generation !== generation || !status || status.error) return;
    this.cuePointer = status.position;
    this.set({ position: status.position });
    const track = this.host.track();
    const block = track?.blocks[blockIndexAt(this.timing(track).starts, status.position)];
    if (block) this.host.selectBlock(block.id);
  }

  /** Pause, then back to the start unless another action came in between. */
  async stop(): Promise<void> {
    const expected = this.generation + 1;
    await this.pause();
    if (this.generation === expected) await this.jumpTrackStart();
  }

  async seekTo(position: number): Promise<void> {
    const { host } = this;
    const generation = ++this.generation;
    this.set({ starting: false });
    const loop = this.state.loopRange;
    if (loop && (position < loop.start || position >= loop.end)) {
      this.set({ loopRange: null });
      if (this.native) {
        try {
          await host.client.sendLoopPlan(null);
        } catch (error) {
          this.report(error);
        }
      }
    }
    if (this.generation !== generation) return;
    this.set({ position });
    this.cuePointer = position;
    this.sendCues((cues, t) => cues.restoreAt(t, position));
    const track = host.track();
    if (!this.native || !track) return;
    void this.applyStemStates(track, track.blocks[blockIndexAt(this.timing(track).starts, position)]);
    await host.client.seekAudio(position);
    if (this.state.playing && this.generation === generation) await this.setMetronomeAt(track, position, this.state.metronomeOn);
  }

  async jumpTrackStart(): Promise<void> {
    const track = this.host.track();
    const block = track?.blocks[blockIndexAt(track ? this.timing(track).starts : [], 0)];
    if (block) this.host.selectBlock(block.id);
    await this.seekTo(0);
  }

  async jumpBlockStart(): Promise<void> {
    const track = this.host.track();
    if (!track) return;
    const { starts } = this.timing(track);
    await this.seekTo(starts[blockIndexAt(starts, this.state.position)] ?? 0);
  }

  /** Selects a block and moves to its start, which becomes the return position. */
  async goToBlock(index: number): Promise<void> {
    const track = this.host.track();
    const block = track?.blocks[index];
    if (!track || !block) return;
    const start = this.timing(track).starts[index];
    this.host.selectBlock(block.id);
    this.returnPosition = start;
    await this.seekTo(start);
  }

  async stepBlock(delta: -1 | 1): Promise<void> {
    const track = this.host.track();
    if (!track || track.blocks.length === 0) return;
    const here = blockIndexAt(this.timing(track).starts, this.state.position);
    await this.goToBlock(Math.min(track.blocks.length - 1, Math.max(0, here + delta)));
  }

  /** The range block repeat would take now, or null when none is offered. */
  blockRepeatRange(): TimeRange | null {
    const track = this.host.track();
    return track ? currentBlockRange(track, this.timing(track), this.state.position) : null;
  }

  async toggleBlockRepeat(): Promise<void> {
    if (!this.host.audioAvailable()) return;
    if (this.state.loopRange) {
      this.set({ loopRange: null });
      if (this.state.starting) {
        await this.playFrom(this.state.position);
        return;
      }
      try {
        await this.host.client.sendLoopPlan(null);
      } catch (error) {
        this.report(error);
      }
      return;
    }
    const range = this.blockRepeatRange();
    if (!range) return;
    this.set({ loopRange: range });
    await this.playFrom(range.start);
  }

  async toggleMetronome(): Promise<void> {
    const on = !this.state.metronomeOn;
    this.set({ metronomeOn: on });
    const track = this.host.track();
    if (this.state.playing && track && this.native) await this.setMetronomeAt(track, this.state.position, on);
  }

  /** Playback rate of the loaded song; the flag shows while the engine stretches the audio. */
  async applyRate(trackId: string, rate: number): Promise<void> {
    if (!this.host.loader.isLoadedFor(trackId)) return;
    const generation = ++this.rateGeneration;
    this.set({ rateApplying: true });
    await this.host.client.setPlaybackRate(rate);
    if (generation === this.rateGeneration) this.set({ rateApplying: false });
  }

  /** Stops everything the transport started; nothing older may act afterwards. */
  reset(): void {
    this.generation += 1;
    this.cueGeneration += 1;
    void this.host.cues.releaseHeld();
    this.host.presets.reset();
    this.set({ starting: false, playing: false });
    if (this.native) {
      void this.host.client.pauseAudio();
      void this.host.client.setMetronomeEnabled(false);
    }
  }

  dropLoop(): void {
    this.set({ loopRange: null });
  }

  /** Another song was selected: stop and stand at its first block. */
  trackChanged(track: Track | null): void {
    if (this.native) {
      void this.host.client.pauseAudio();
      void this.host.client.setMetronomeEnabled(false);
    }
    this.generation += 1;
    this.cueGeneration += 1;
    this.rateGeneration += 1;
    void this.host.cues.releaseHeld();
    const start = track?.blocks[0]?.startSec ?? 0;
    this.returnPosition = 0;
    this.cuePointer = start - CUE_EARLY;
    this.referenceBlock = -1;
    this.shownBlock = -1;
    this.set({ starting: false, playing: false, loopRange: null, rateApplying: false, position: start });
    if (track) this.sendCues((cues, t) => cues.onLoad(t));
  }

  // ------------------------------------------------------------ following the engine

  /** One step of the position follower (every 75 ms while playing); skipped while one runs. */
  async follow(): Promise<void> {
    if (this.following || !this.state.playing) return;
    this.following = true;
    try {
      await this.followOnce();
    } finally {
      this.following = false;
    }
  }

  private async followOnce(): Promise<void> {
    const { host } = this;
    const { client } = host;
    const generation = this.generation;
    const status = await client.readAudioStatus();
    if (!status || this.generation !== generation) return;
    if (status.error) {
      this.reset();
      return;
    }
    const track = host.track();
    if (!track) return;
    const timing = this.timing(track);
    const position = status.position;
    const loop = this.state.loopRange;
    const from = this.cuePointer;
    if (loop && position < from) {
      this.sendCues((cues, t) => cues.inWindow(t, from, loop.end - CUE_EARLY));
      this.sendCues((cues, t) => cues.afterJump(t, loop.start, position));
    } else {
      this.sendCues((cues, t) => cues.inWindow(t, from, position));
    }
    this.cuePointer = position;
    this.set({ position });

    const reference = blockIndexAt(timing.starts, loop ? loop.start : position);
    const shown = loop ? reference : blockToPrepareAt(track, timing.starts, position);
    if (shown !== this.shownBlock) {
      this.shownBlock = shown;
      const block = track.blocks[shown];
      if (block) host.presets.prepare(track, block);
    }
    if (reference !== this.referenceBlock) {
      const previous = track.blocks[this.referenceBlock];
      this.referenceBlock = reference;
      const block = track.blocks[reference];
      if (block) {
        void host.presets.activate(track, block).then((ok) => {
          const next = track.blocks[shown];
          if (ok && shown !== reference && next) host.presets.prepare(track, next);
        });
        await this.applyStemStates(track, block);
        if (this.generation !== generation) return;
        const changed =
          !previous || previous.bpm !== block.bpm || previous.sig[0] !== block.sig[0] || previous.sig[1] !== block.sig[1];
        if (this.state.metronomeOn && changed) {
          const grid = clickGrid(block, timing.starts[reference]);
          await client.setMetronome(grid.bpm, grid.beats, grid.phaseSeconds);
          await client.setMetronomeEnabled(true);
        }
      }
    }

    if (loop || position < timing.total - END_MARGIN || this.generation !== generation) return;
    const first = timing.starts[0] ?? 0;
    if (track.loop) {
      const repeat = ++this.generation;
      this.cuePointer = first - CUE_EARLY;
      this.sendCues((cues, t) => cues.restoreAt(t, first));
      this.set({ position: first });
      await this.applyStemStates(track, track.blocks[0]);
      if (this.generation !== repeat) return;
      await client.seekAudio(first);
      if (this.state.metronomeOn && this.generation === repeat) await this.setMetronomeAt(track, first, true);
      return;
    }
    await client.pauseAudio();
    await client.setMetronomeEnabled(false);
    if (this.generation !== generation) return;
    this.set({ playing: false });
    if (host.returnToStart()) {
      this.generation += 1;
      this.cuePointer = this.returnPosition;
      this.set({ position: this.returnPosition });
      await client.seekAudio(this.returnPosition);
    }
  }
}
