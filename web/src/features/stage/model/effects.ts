// Running the transport core's effects: each one a state change, an engine call, an event for the
// subscribers or a step of the player's own.

import type { Effect, TransportView } from '../core/transportCore';
import { endCountIn, startCountIn } from './countIn';
import { sendGrid } from './songChange';
import { hasBacking, type StageRuntime } from './stageRuntime';

/** The player's own steps an effect may take. */
export interface EffectHooks {
  localSeek(to: number): void;
  setIndex(index: number): void;
}

/** What the core reads of the player now. */
export function transportView(rt: StageRuntime): TransportView {
  const track = rt.track;
  return {
    s: rt.s,
    track,
    next: rt.tracks[rt.s.index + 1],
    desktop: rt.desktop,
    audio: rt.audioMode,
    audioMissing: rt.audioProblemTrackId === track.id && hasBacking(track),
    hasRange: rt.range !== null,
    now: rt.clock.now(),
    engineEnd: rt.engineEnd,
    texts: rt.o.texts,
  };
}

/** The engine plays or pauses as the player does. */
export function followPlay(rt: StageRuntime): void {
  if (!rt.audioMode || rt.s.loading || rt.engineProblem || rt.s.resetting) return;
  void (rt.s.playing ? rt.o.audio.playAudio() : rt.o.audio.pauseAudio());
}

function loop(rt: StageRuntime): void {
  const track = rt.track;
  const first = rt.firstStart(track);
  if (rt.audioMode) {
    const generation = rt.generation;
    void (async () => {
      await rt.o.loader.applyPlan(track, rt.range);
      if (!rt.current(generation)) return;
      await rt.o.audio.seekAudio(first);
      if (rt.current(generation)) await rt.o.audio.playAudio();
    })();
  }
  if (rt.desktop && rt.s.metronomeOn) void sendGrid(rt, track).then(() => rt.o.audio.setMetronomeEnabled(true));
  rt.endHandling = false;
}

function startNow(rt: StageRuntime): void {
  const track = rt.track;
  rt.set({ pause: null, message: null, playing: true });
  rt.emit('played', { track, by: rt.cues });
  rt.nativelyDriven = false;
  if (rt.desktop && rt.loadedId === track.id) void rt.o.audio.playAudio();
}

function breakPlay(rt: StageRuntime): void {
  if (rt.s.playing && rt.audioMode && rt.loadedId === rt.track.id && !rt.nativelyDriven) void rt.o.audio.playAudio();
}

export function runEffects(rt: StageRuntime, effects: readonly Effect[], hooks: EffectHooks): void {
  const audio = rt.o.audio;
  const steps: { [K in Effect['do']]: (effect: Extract<Effect, { do: K }>) => void } = {
    set: (e) => rt.set(e.patch),
    play: () => void audio.playAudio(),
    pause: () => void audio.pauseAudio(),
    clickOff: () => void audio.setMetronomeEnabled(false),
    seek: (e) => hooks.localSeek(e.to),
    playCues: () => rt.emit('played', { track: rt.track, by: rt.cues }),
    releaseCues: () => rt.releaseHeld(),
    countIn: () => startCountIn(rt, () => followPlay(rt)),
    endCountIn: () => endCountIn(rt),
    followPlay: () => followPlay(rt),
    startNow: () => startNow(rt),
    nextIndex: () => hooks.setIndex(rt.s.index + 1),
    loop: () => loop(rt),
    endBreakOnTime: () => (rt.breakEndedOnTime = rt.s.pause),
    breakPlay: () => breakPlay(rt),
    backingFull: () => void audio.setAudioVolumes(1),
    endHandled: () => (rt.endHandling = false),
    ownDrive: () => (rt.nativelyDriven = false),
  };
  for (const effect of effects) (steps[effect.do] as (e: Effect) => void)(effect);
}
