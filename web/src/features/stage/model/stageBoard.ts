// The manual pedalboard of a song in pedalboard mode: its bank, chosen preset and switches, and
// the song every request is bound to. Its sounds go out as the player's board events.

import { projectBanks, type Track } from '../../../project';
import type { SoundSong } from '../core/events';
import { boardStart, firstBankPreset, isClassic, padPresets, stepIndex } from './manualBoard';
import type { StageRuntime } from './stageRuntime';

export class StageBoard {
  constructor(private readonly rt: StageRuntime) {}

  /** A new song starts on its start bank with its first block's preset. */
  reset(track: Track): void {
    this.rt.boardTouched = false;
    this.rt.set({ board: boardStart(this.rt.project, track) });
  }

  private get on(): boolean {
    return this.rt.track.presetControlMode === 'pedalboard';
  }

  /** The song the board's requests are bound to, as things stand now. */
  song(): SoundSong {
    const rt = this.rt;
    const track = rt.track;
    const generation = rt.generation;
    const isCurrent = () => rt.current(generation) && rt.track.id === track.id;
    return {
      track,
      entryIndex: rt.s.index,
      // The engine knows the song as its own once its plan is applied, when the song is ready.
      audio: rt.audioMode && rt.loadedId === track.id && rt.s.readyTrackId === track.id && !rt.s.loading,
      loading: rt.s.loading || rt.s.mode === 'loading',
      setlistOwns: rt.armed && !rt.boardTouched,
      isCurrent,
      fail: (text) => {
        if (isCurrent()) rt.set({ message: `MIDI: ${text}` });
      },
    };
  }

  /** The current bank as the companion holds it. */
  bank(): ReturnType<StageRuntime['boardPort']['bank']> {
    return this.rt.boardPort.bank(this.song(), this.rt.s.board.bankIndex);
  }

  bankStep(step: number): void {
    const rt = this.rt;
    if (!this.on || isClassic(rt.project)) return;
    const banks = projectBanks(rt.project);
    const bankIndex = stepIndex(rt.s.board.bankIndex, step, banks.length);
    rt.boardTouched = true;
    rt.resetSounds();
    rt.set({ board: { ...rt.s.board, bankIndex } });
    const first = firstBankPreset(rt.project, banks[bankIndex]);
    if (first) this.choosePreset(first);
  }

  chooseSlot(slot: number): void {
    const rt = this.rt;
    if (!this.on || isClassic(rt.project)) return;
    const id = projectBanks(rt.project)[rt.s.board.bankIndex]?.presetIds[slot] ?? null;
    if (!id || this.bank().unavailable.includes(slot) || !rt.project.presets.some((p) => p.id === id)) return;
    this.choosePreset(id);
  }

  classicStep(step: number): void {
    const rt = this.rt;
    if (!this.on || !isClassic(rt.project)) return;
    const stations = padPresets(rt.project);
    if (stations.length === 0) return;
    const at = stations.indexOf(rt.s.board.presetId ?? '');
    const next = at < 0 ? (step > 0 ? 0 : stations.length - 1) : stepIndex(at, step, stations.length);
    this.choosePreset(stations[next]);
  }

  /** A controller's preset: only one that is on the pedalboard. */
  padPreset(presetId: string): void {
    const project = this.rt.project;
    const onPad = isClassic(project)
      ? padPresets(project).includes(presetId)
      : projectBanks(project).some((bank) => bank.presetIds.slice(0, 4).includes(presetId));
    if (onPad && project.presets.some((p) => p.id === presetId)) this.choosePreset(presetId);
  }

  /** A preset chosen on the board; switches of the old preset that are on and not the new one's go off. */
  choosePreset(presetId: string): void {
    const rt = this.rt;
    if (!this.on) return;
    const port = rt.boardPort;
    const { presetId: before, mods } = rt.s.board;
    const keep = new Set(port.mods(presetId).map((m) => m.id));
    if (before) {
      for (const mod of port.mods(before)) {
        if (mods[mod.id] && !keep.has(mod.id))
          rt.emit('boardSwitch', { song: this.song(), presetId: before, cc: mod.cc, on: false });
      }
    }
    rt.boardTouched = true;
    rt.resetSounds();
    const kept = Object.fromEntries(Object.entries(mods).filter(([id]) => keep.has(id)));
    rt.set({ board: { ...rt.s.board, presetId, mods: kept } });
    this.apply();
  }

  toggleMod(effectId: string): void {
    const rt = this.rt;
    const { presetId, mods } = rt.s.board;
    if (!this.on || !presetId || rt.preparing || this.bank().loading) return;
    const mod = rt.boardPort.mods(presetId).find((m) => m.id === effectId);
    if (!mod) return;
    const on = !mods[effectId];
    rt.set({ board: { ...rt.s.board, mods: { ...mods, [effectId]: on } } });
    rt.emit('boardSwitch', { song: this.song(), presetId, cc: mod.cc, on });
  }

  /** Plays the chosen preset, unless the song loads, a break runs or the set list chooses the sound. */
  apply(): void {
    const rt = this.rt;
    const { presetId, bankIndex } = rt.s.board;
    if (!this.on || !presetId || rt.s.loading || rt.s.pause || (rt.armed && !rt.boardTouched)) return;
    rt.emit('boardPreset', { song: this.song(), presetId, bankIndex });
  }
}
