// The performer's controls beside the transport: the speed, the click, and a controller's song
// actions on the manual cues of a song in midi-script mode.

import { clampRate } from './readouts';
import { sendGrid } from './songChange';
import type { StageRuntime } from './stageRuntime';

export function setRate(rt: StageRuntime, rate: number): void {
  const r = clampRate(rate);
  const track = rt.track;
  rt.set({ rateBusy: true });
  rt.o.onPatchTrack?.(track.id, { playbackRate: r });
  const generation = rt.generation;
  void rt.o.audio.setPlaybackRate(r).then(async () => {
    if (!rt.current(generation)) return;
    if (rt.s.metronomeOn) {
      await sendGrid(rt, track);
      await rt.o.audio.setMetronomeEnabled(true);
    }
    if (rt.current(generation)) rt.set({ rateBusy: false });
  });
}

/** A controller's song action: the manual cues of a song in midi-script mode. */
export async function songAction(rt: StageRuntime, action: string, trigger: 'press' | 'release'): Promise<void> {
  const track = rt.track;
  const texts = rt.o.texts;
  const unavailable = trigger === 'press' ? texts.midiSongActionUnavailable : null;
  if (track.presetControlMode !== 'midi-script') {
    if (unavailable) rt.set({ message: unavailable });
    return;
  }
  let outcome;
  try {
    [outcome = 'no-action'] = await rt.bus.ask('manualCue', { track, action, trigger });
  } catch (error) {
    if (!rt.closed && rt.track.id === track.id) rt.set({ message: `MIDI: ${String(error)}` });
    return;
  }
  if (rt.closed || rt.track.id !== track.id) return;
  if (outcome === 'no-action' && unavailable) rt.set({ message: unavailable });
  if (outcome === 'no-device') rt.set({ message: texts.midiSongDeviceUnavailable });
}

export function setMetronome(rt: StageRuntime, on: boolean): void {
  rt.set({ metronomeOn: on });
  if (!rt.desktop || rt.s.loading) return;
  if (!on || (rt.s.pause && !rt.nativelyDriven)) {
    void rt.o.audio.setMetronomeEnabled(false);
    return;
  }
  if (rt.s.countingIn) return;
  void sendGrid(rt, rt.track).then(() => rt.o.audio.setMetronomeEnabled(true));
}
