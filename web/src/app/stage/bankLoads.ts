// The bank the manual pedalboard's presets play from in the companion: one load at a time (only
// the newest request counts), bound to the song while the engine holds it, and the companion slot
// that sounds from it, for the preset's switches.

import {
  failedBankAnswer,
  planBankLoad,
  projectBanks,
  readyBankAnswer,
  replyBankAnswer,
  unroutedBankAnswer,
  type BankLoadAnswer,
  type BankLoadPlan,
} from '../../features/pedalboard';
import type { SoundSong } from '../../features/stage';
import type { PedalboardBank, Project } from '../../project';
import { expectedOf, textOf, type StageBoardDeps } from './boardRequests';

export interface BankRequest {
  id: string;
  plan: BankLoadPlan;
  answer: BankLoadAnswer | null;
}

const SONG_CHANGED = 'pedalboard song changed';

export const bankOf = (project: Project, bankIndex: number): PedalboardBank | undefined =>
  project.pedalboardMode === 'classic' ? undefined : projectBanks(project)[bankIndex];

/** `retry` plays a preset that waited for its bank once the bank's answer is in. */
export function createBankLoads(deps: StageBoardDeps, retry: (song: SoundSong, presetId: string, bankIndex: number) => void) {
  const { host } = deps;
  let load: BankRequest | null = null;
  // The companion target of the slot that sounds.
  let slotTarget: string | null = null;
  // A preset whose slot waits for its bank to load.
  let waiting: { song: SoundSong; presetId: string; bankIndex: number } | null = null;

  function answered(request: BankRequest, answer: BankLoadAnswer) {
    if (load !== request) return;
    request.answer = answer;
    deps.changed();
    const next = waiting;
    waiting = null;
    if (next?.song.isCurrent()) retry(next.song, next.presetId, next.bankIndex);
  }

  async function loadBank(song: SoundSong, request: BankRequest, bank: PedalboardBank) {
    const { plan } = request;
    let answer: BankLoadAnswer;
    try {
      if (song.audio) {
        const granted = await deps.claim(song.track.id, song.entryIndex);
        if (!song.isCurrent()) {
          // Moved on meanwhile (a seek, a reset): the board asks again for where it is now.
          if (load === request) load = null;
          deps.changed();
          return;
        }
        if (!granted) throw SONG_CHANGED;
      }
      const slots = plan.slots.map((s) => ({ slot: s.slot, targetId: s.targetId, program: s.program, ccs: s.ccs }));
      const reply = await deps.companion.loadBank(plan.key, slots, expectedOf(song));
      deps.applyStatus(reply);
      answer = replyBankAnswer(plan, bank, reply, deps.texts, deps.errorText);
    } catch (error) {
      answer = failedBankAnswer(plan, bank, deps.errorText(textOf(error)));
    }
    answered(request, answer);
  }

  /** The bank's state for this song; starts its load when nothing current is known. */
  function state(song: SoundSong, bankIndex: number): BankRequest | null {
    const project = host.project();
    const bank = bankOf(project, bankIndex);
    if (!bank || !host.preloading()) return null;
    const plan = planBankLoad(project, bank, host.context().targets);
    if (!plan) return null;
    // Its request waits until the song is held and can be bound to.
    if (song.loading) return { id: '', plan, answer: null };
    const bound = song.audio ? `${song.track.id}@${song.entryIndex}` : '-';
    const id = `${plan.key}#${host.loaderRevision()}#${bound}`;
    if (load?.id === id) return load;
    slotTarget = null;
    if (!host.companionReady() || plan.slots.length === 0) {
      load = { id, plan, answer: unroutedBankAnswer(plan, bank, deps.texts) };
      return load;
    }
    if (song.setlistOwns) {
      // The engine's set list loads the song's bank; the board shows what the companion holds.
      const status = host.status();
      if (status?.bankReady !== true || status.bankId !== plan.key) return { id, plan, answer: null };
      load = { id, plan, answer: readyBankAnswer(plan, deps.texts) };
      return load;
    }
    const request: BankRequest = { id, plan, answer: null };
    load = request;
    void loadBank(song, request, bank);
    return request;
  }

  return {
    state,
    /** The preset plays once its bank's answer is in. */
    wait(song: SoundSong, presetId: string, bankIndex: number) {
      waiting = { song, presetId, bankIndex };
    },
    forgetWaiting() {
      waiting = null;
    },
    /** No slot of the bank sounds (a direct send, or a slot being switched to). */
    silence() {
      slotTarget = null;
    },
    /** The slot now sounds, unless a newer load replaced its bank. */
    sounds(request: BankRequest, targetId: string | null) {
      if (load === request) slotTarget = targetId;
    },
    /** The companion target a switch goes through: the slot that sounds from a ready bank. */
    target(): string | null {
      return load?.answer?.ready ? slotTarget : null;
    },
  };
}
