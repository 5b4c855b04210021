// The stage's sounds on the frame's pedalboard and preset parts. The manual pedalboard's chosen
// preset plays from its slot of the bank loaded in the companion when it can, else it is sent
// directly; block presets the engine does not fire are switched here too, on the same controller.
// While the engine holds the song every request is bound to it, so a late one cannot touch the
// next song, and the companion is only asked after the engine granted the manual preset.

import type { AbHostResponse, CompanionSong, MixloftHostClient } from '../features/companion';
import {
  failedBankAnswer,
  planBankLoad,
  projectBanks,
  readyBankAnswer,
  replyBankAnswer,
  unroutedBankAnswer,
  type BankAnswerTexts,
  type BankLoadAnswer,
  type BankLoadPlan,
} from '../features/pedalboard';
import {
  activateBlockPreset,
  effectsForPreset,
  makeBlockPresetSpec,
  prepareBlockPreset,
  presetRouteOfPreset,
  resetBlockPresetController,
  routeThroughMixloft,
  sendBlockPresetNow,
  type BlockPresetController,
  type PresetContext,
  type PresetRoute,
  type PresetTransport,
} from '../features/presets';
import type { SoundSong, StageBoardPort } from '../features/stage';
import type { PedalboardBank, Project } from '../project';

export interface StageBoardHost {
  project(): Project;
  context(): PresetContext;
  /** Banks go into the companion ahead: preloading on, desktop, companion in use with its audio ready. */
  preloading(): boolean;
  companionReady(): boolean;
  /** The companion's last status: the bank it holds. */
  status(): AbHostResponse | null;
  /** Changes whenever the bank the companion holds may be gone. */
  loaderRevision(): string;
}

export interface StageBoardDeps {
  host: StageBoardHost;
  companion: Pick<MixloftHostClient, 'loadBank' | 'activateBankSlot' | 'control'>;
  /** True while the engine holds this song and entry; the engine's own preset timeline then gives way. */
  claim(trackId: string, entryIndex: number): Promise<boolean>;
  transports: { direct: PresetTransport; songBound(trackId: string, entryIndex: number): PresetTransport };
  controller: BlockPresetController;
  sendControl(route: PresetRoute, cc: number, value: number): Promise<void>;
  /** A companion reply is its newest status. */
  applyStatus(reply: AbHostResponse): void;
  /** A companion failure as the performer reads it. */
  errorText(text: string): string;
  texts: BankAnswerTexts;
  /** A bank answer arrived: the board is drawn again. */
  changed(): void;
}

interface BankRequest {
  id: string;
  plan: BankLoadPlan;
  answer: BankLoadAnswer | null;
}

const IDLE = { loading: false, unavailable: [] as number[], error: null };
const SONG_CHANGED = 'pedalboard song changed';

const textOf = (error: unknown) => (error instanceof Error ? error.message : String(error));
const expectedOf = (song: SoundSong): CompanionSong | undefined =>
  song.audio ? { trackId: song.track.id, entryIndex: song.entryIndex } : undefined;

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
  // Only the newest bank request counts.
  let load: BankRequest | null = null;
  // The companion target of the slot that sounds, for the preset's switches.
  let slotTarget: string | null = null;
  // A preset whose slot waits for its bank to load.
  let waiting: { song: SoundSong; presetId: string; bankIndex: number } | null = null;
  let transportKey = 'direct';

  const bankOf = (project: Project, bankIndex: number) =>
    project.pedalboardMode === 'classic' ? undefined : projectBanks(project)[bankIndex];

  /** A failure of a request shows while its song is current, in the companion's words. */
  const failed = (song: SoundSong) => (error: unknown) => {
    if (song.isCurrent()) song.fail(deps.errorText(textOf(error)));
  };

  /** Claims the manual preset first while the engine holds the song; false drops the request. */
  async function claimed(song: SoundSong): Promise<boolean> {
    if (!song.audio) return true;
    const granted = await deps.claim(song.track.id, song.entryIndex);
    return granted && song.isCurrent();
  }

  async function companionRequest(song: SoundSong, send: (expected: CompanionSong | undefined) => Promise<void>) {
    try {
      if (!(await claimed(song))) return;
      await send(expectedOf(song));
    } catch (error) {
      failed(song)(error);
    }
  }

  function answered(request: BankRequest, answer: BankLoadAnswer) {
    if (load !== request) return;
    request.answer = answer;
    deps.changed();
    const next = waiting;
    waiting = null;
    if (next?.song.isCurrent()) link.apply(next.song, next.presetId, next.bankIndex);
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
      const reply = await companion.loadBank(plan.key, slots, expectedOf(song));
      deps.applyStatus(reply);
      answer = replyBankAnswer(plan, bank, reply, deps.texts, deps.errorText);
    } catch (error) {
      answer = failedBankAnswer(plan, bank, deps.errorText(textOf(error)));
    }
    answered(request, answer);
  }

  /** The bank's state for this song; starts its load when nothing current is known. */
  function bankState(song: SoundSong, bankIndex: number): BankRequest | null {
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

  function bindTransport(song: SoundSong) {
    const key = song.audio ? `${song.track.id}@${song.entryIndex}` : 'direct';
    if (key === transportKey) return;
    transportKey = key;
    resetBlockPresetController(controller);
    controller.transport = song.audio ? deps.transports.songBound(song.track.id, song.entryIndex) : deps.transports.direct;
  }

  /** The preset's own route, its program and no switches, after companion routing. */
  function presetSpec(project: Project, presetId: string, key: string) {
    const preset = project.presets.find((p) => p.id === presetId);
    if (!preset) return null;
    return routeThroughMixloft(
      { route: presetRouteOfPreset(project, preset), program: preset.program, ccs: [], key },
      host.context().targets,
    );
  }

  function sendDirect(song: SoundSong, presetId: string) {
    slotTarget = null;
    const project = host.project();
    const spec = presetSpec(project, presetId, `${song.track.id}:pedalboard`);
    if (!spec) return;
    bindTransport(song);
    const { muteInactive, targets } = host.context();
    const send = () => sendBlockPresetNow(controller, project, spec, muteInactive, targets);
    if (spec.route?.kind === 'mixloft') {
      void companionRequest(song, send);
      return;
    }
    send().catch(failed(song));
  }

  const link: StageSounds = {
    reset() {
      resetBlockPresetController(controller);
    },

    blockSounds(song, current, upcoming, activate) {
      const project = host.project();
      const { muteInactive, targets } = host.context();
      const spec = (index: number) => {
        const block = song.track.blocks[index];
        return block ? routeThroughMixloft(makeBlockPresetSpec(project, song.track.id, block), targets) : null;
      };
      bindTransport(song);
      const now = activate ? spec(current) : null;
      const next = spec(upcoming);
      void (async () => {
        if (now) await activateBlockPreset(controller, project, now, muteInactive, targets);
        if (next && (!now || upcoming !== current)) await prepareBlockPreset(controller, next).promise;
      })().catch(failed(song));
    },

    mods(presetId) {
      const project = host.project();
      const effects = effectsForPreset(
        project,
        project.presets.find((p) => p.id === presetId),
      );
      return (project.padMods ?? []).flatMap((id) =>
        effects.filter((e) => e.id === id).map(({ id: effectId, name, cc }) => ({ id: effectId, name, cc })),
      );
    },

    apply(song, presetId, bankIndex) {
      waiting = null;
      const bank = bankOf(host.project(), bankIndex);
      const slot = bank?.presetIds.slice(0, 4).indexOf(presetId) ?? -1;
      const state = slot < 0 ? null : bankState(song, bankIndex);
      if (state) {
        const { plan, answer } = state;
        const routed = plan.slots.some((s) => s.slot === slot);
        if (answer?.unavailable.includes(slot)) return;
        if (routed && !answer) {
          waiting = { song, presetId, bankIndex };
          return;
        }
        if (answer?.ready && answer.resident?.includes(slot)) {
          slotTarget = null;
          void companionRequest(song, async (expected) => {
            const reply = await companion.activateBankSlot(slot, plan.key, expected);
            deps.applyStatus(reply);
            if (reply.activated !== true) throw reply.error || 'Mixloft did not activate the pedalboard preset';
            if (load === state) slotTarget = plan.slots.find((s) => s.slot === slot)?.targetId ?? null;
          });
          return;
        }
        if (routed) return;
      }
      sendDirect(song, presetId);
    },

    control(song, presetId, cc, on) {
      const value = on ? 127 : 0;
      const target = load?.answer?.ready ? slotTarget : null;
      if (target) {
        // Through the slot that sounds in the companion.
        void companionRequest(song, async (expected) => {
          deps.applyStatus(await companion.control(target, [[cc, value]], expected));
        });
        return;
      }
      const spec = presetSpec(host.project(), presetId, 'control');
      const route = spec?.route;
      if (!route) return;
      if (song.audio) {
        const transport = deps.transports.songBound(song.track.id, song.entryIndex);
        const send = () => transport.sendBlock(route, null, [[cc, value]]);
        if (route.kind === 'mixloft') {
          void companionRequest(song, send);
          return;
        }
        send().catch(failed(song));
        return;
      }
      deps.sendControl(route, cc, value).catch(failed(song));
    },

    bank(song, bankIndex) {
      const state = bankState(song, bankIndex);
      if (!state) return IDLE;
      if (!state.answer) return { loading: true, unavailable: [], error: null };
      return { loading: false, unavailable: state.answer.unavailable, error: state.answer.error || null };
    },
  };
  return link;
}
