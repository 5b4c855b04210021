// The stage's sounds on the frame's pedalboard and preset parts. The manual pedalboard's chosen
// preset plays from its slot of the bank loaded in the companion when it can, else it is sent
// directly; block presets the engine does not fire are switched here too, on the same controller.
// While the engine holds the song every request is bound to it, so a late one cannot touch the
// next song, and the companion is only asked after the engine granted the manual preset.

import { sendBlockPresetNow } from '../features/presets';
import type { SoundSong, StageBoardPort } from '../features/stage';
import { bankOf, createBankLoads, type BankRequest } from './stage/bankLoads';
import { createBlockSounds } from './stage/blockSounds';
import { padMods, presetSpec, songRequests, type StageBoardDeps } from './stage/boardRequests';

export type { StageBoardDeps, StageBoardHost } from './stage/boardRequests';

const IDLE = { loading: false, unavailable: [] as number[], error: null };

/** The stage's sounds: the manual pedalboard, and the block presets the page switches itself. */
export interface StageSounds extends StageBoardPort {
  /** Plays the song's chosen preset (its slot in a loaded bank, or sent directly). */
  apply(song: SoundSong, presetId: string, bankIndex: number): void;
  /** A switch of the preset: CC value 127 (on) or 0 (off). */
  control(song: SoundSong, presetId: string, cc: number, on: boolean): void;
  /** With `activate` the current block's preset plays, then the upcoming block's is prepared. */
  blockSounds(song: SoundSong, current: number, upcoming: number, activate: boolean): void;
  /** Prepared and pending presets are dropped. */
  reset(): void;
}

export function createStagePedalboard(deps: StageBoardDeps): StageSounds {
  const { host, companion, controller } = deps;
  const { failed, companionRequest } = songRequests(deps);
  const banks = createBankLoads(deps, (song, presetId, bankIndex) => link.apply(song, presetId, bankIndex));
  const blocks = createBlockSounds(deps, failed);

  function sendDirect(song: SoundSong, presetId: string) {
    banks.silence();
    const project = host.project();
    const spec = presetSpec(project, host.context(), presetId, `${song.track.id}:pedalboard`);
    if (!spec) return;
    blocks.bindTransport(song);
    const { muteInactive, targets } = host.context();
    const send = () => sendBlockPresetNow(controller, project, spec, muteInactive, targets);
    if (spec.route?.kind === 'mixloft') {
      void companionRequest(song, send);
      return;
    }
    send().catch(failed(song));
  }

  function activateSlot(song: SoundSong, state: BankRequest, slot: number) {
    banks.silence();
    void companionRequest(song, async (expected) => {
      const reply = await companion.activateBankSlot(slot, state.plan.key, expected);
      deps.applyStatus(reply);
      if (reply.activated !== true) throw reply.error || 'Mixloft did not activate the pedalboard preset';
      banks.sounds(state, state.plan.slots.find((s) => s.slot === slot)?.targetId ?? null);
    });
  }

  /** Plays the preset from its bank's slot, or waits for the bank; false when it goes directly. */
  function fromBank(song: SoundSong, presetId: string, bankIndex: number): boolean {
    const bank = bankOf(host.project(), bankIndex);
    const slot = bank?.presetIds.slice(0, 4).indexOf(presetId) ?? -1;
    const state = slot < 0 ? null : banks.state(song, bankIndex);
    if (!state) return false;
    const { plan, answer } = state;
    const routed = plan.slots.some((s) => s.slot === slot);
    if (answer?.unavailable.includes(slot)) return true;
    if (routed && !answer) {
      banks.wait(song, presetId, bankIndex);
      return true;
    }
    if (answer?.ready && answer.resident?.includes(slot)) {
      activateSlot(song, state, slot);
      return true;
    }
    return routed;
  }

  /** A switch sent on the preset's own route, bound to the song while the engine holds it. */
  function controlDirect(song: SoundSong, presetId: string, cc: number, value: number) {
    const route = presetSpec(host.project(), host.context(), presetId, 'control')?.route;
    if (!route) return;
    if (!song.audio) {
      deps.sendControl(route, cc, value).catch(failed(song));
      return;
    }
    const transport = deps.transports.songBound(song.track.id, song.entryIndex);
    const send = () => transport.sendBlock(route, null, [[cc, value]]);
    if (route.kind === 'mixloft') {
      void companionRequest(song, send);
      return;
    }
    send().catch(failed(song));
  }

  const link: StageSounds = {
    reset: blocks.reset,
    blockSounds: blocks.blockSounds,
    mods: (presetId) => padMods(host.project(), presetId),

    apply(song, presetId, bankIndex) {
      banks.forgetWaiting();
      if (!fromBank(song, presetId, bankIndex)) sendDirect(song, presetId);
    },

    control(song, presetId, cc, on) {
      const value = on ? 127 : 0;
      const target = banks.target();
      if (!target) {
        controlDirect(song, presetId, cc, value);
        return;
      }
      // Through the slot that sounds in the companion.
      void companionRequest(song, async (expected) => {
        deps.applyStatus(await companion.control(target, [[cc, value]], expected));
      });
    },

    bank(song, bankIndex) {
      const state = banks.state(song, bankIndex);
      if (!state) return IDLE;
      if (!state.answer) return { loading: true, unavailable: [], error: null };
      return { loading: false, unavailable: state.answer.unavailable, error: state.answer.error || null };
    },
  };
  return link;
}
