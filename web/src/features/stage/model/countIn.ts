// The count-in: the click alone on the first block's beats, the backing silent under it, then the
// song from its first block.

import { countInMs } from './readouts';
import { sendGrid } from './songChange';
import { rateOf, type StageRuntime } from './stageRuntime';

const COUNT_IN_MARGIN_MS = 30;

export function startCountIn(rt: StageRuntime, followPlay: () => void): void {
  const track = rt.track;
  const block = track.blocks[0];
  const first = rt.firstStart(track);
  rt.emit('played', { track, by: rt.cues });
  rt.set({ countingIn: true, position: first, playing: true });
  void rt.o.audio.setAudioVolumes(0);
  if (rt.audioMode) void rt.o.audio.seekAudio(first);
  void rt.o.audio.setMetronome(Math.max(1, block?.bpm ?? 120), Math.max(1, block?.sig[0] ?? 4), first);
  void rt.o.audio.setMetronomeEnabled(true);
  followPlay();
  const generation = rt.generation;
  rt.countInTimer = setTimeout(
    () => {
      rt.countInTimer = null;
      if (!rt.current(generation) || !rt.s.countingIn) return;
      if (rt.audioMode) void rt.o.audio.seekAudio(first);
      void rt.o.audio.setAudioVolumes(1);
      // Back from the count-in's quarters to the block's own grid.
      if (rt.s.metronomeOn) void sendGrid(rt, track);
      void rt.o.audio.setMetronomeEnabled(rt.s.metronomeOn);
      rt.set({ position: first, countingIn: false });
    },
    countInMs(track, rateOf(track)) + COUNT_IN_MARGIN_MS,
  );
}

export function clearCountInTimer(rt: StageRuntime): void {
  if (rt.countInTimer !== null) clearTimeout(rt.countInTimer);
  rt.countInTimer = null;
}

/** Every way out of a count-in gives the backing its volume back. */
export function endCountIn(rt: StageRuntime): void {
  clearCountInTimer(rt);
  if (rt.desktop) {
    void rt.o.audio.setAudioVolumes(1);
    void rt.o.audio.setMetronomeEnabled(rt.s.metronomeOn);
  }
  rt.set({ countingIn: false });
}
