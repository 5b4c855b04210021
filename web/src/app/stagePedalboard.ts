// The stage's manual pedalboard on the frame's pedalboard and preset parts: the chosen preset
// plays from its slot of the bank loaded in the companion when it can, else it is sent directly.

import type { BankHost } from '../features/pedalboard';
import { planBankLoad, projectBanks, type BankLoadAnswer } from '../features/pedalboard';
import {
  effectsForPreset,
  presetRouteOfPreset,
  routeThroughMixloft,
  sendBlockPresetNow,
  type BlockPresetController,
  type PresetContext,
  type PresetRoute,
} from '../features/presets';
import type { StagePedalboardLink } from '../features/stage';
import type { Project, Track } from '../project';

export interface StageBoardHost {
  project(): Project;
  context(): PresetContext;
  /** Banks go into the companion ahead: preloading on, desktop, companion in use with its audio ready. */
  preloading(): boolean;
  companionReady(): boolean;
  /** Changes whenever the bank the companion holds may be gone. */
  loaderRevision(): string;
}

export interface StageBoardDeps {
  host: StageBoardHost;
  bankHost: Pick<BankHost, 'loadBank' | 'activateLoadedSlot' | 'sendLoadedControl' | 'forgetSlotTarget'>;
  controller: BlockPresetController;
  sendControl(route: PresetRoute, cc: number, value: number): Promise<void>;
  fail(error: unknown): void;
  /** A bank answer arrived: the board is drawn again. */
  changed(): void;
}

const IDLE = { loading: false, unavailable: [] as number[], error: null };

export function createStagePedalboard(deps: StageBoardDeps): StagePedalboardLink {
  const { host, bankHost } = deps;
  // Only the newest bank request counts.
  let load: { id: string; answer: BankLoadAnswer | null } | null = null;
  // A preset whose slot waits for its bank to load.
  let waiting: { track: Track; presetId: string; bankIndex: number } | null = null;

  const bankOf = (project: Project, bankIndex: number) =>
    project.pedalboardMode === 'classic' ? undefined : projectBanks(project)[bankIndex];

  function loaded(bankIndex: number) {
    const project = host.project();
    const bank = bankOf(project, bankIndex);
    if (!bank || !host.preloading()) return null;
    const { targets } = host.context();
    const plan = planBankLoad(project, bank, targets);
    const id = `${plan?.key ?? bank.id}#${host.loaderRevision()}`;
    if (load?.id !== id) {
      const request = { id, answer: null as BankLoadAnswer | null };
      load = request;
      bankHost.loadBank(project, bank, { ready: host.companionReady(), targets }).then(
        (answer) => {
          if (load !== request) return;
          request.answer = answer;
          deps.changed();
          const next = waiting;
          waiting = null;
          if (next) link.apply(next.track, next.presetId, next.bankIndex);
        },
        (error: unknown) => deps.fail(error),
      );
    }
    return { plan, answer: load.answer };
  }

  function sendDirect(track: Track, project: Project, presetId: string) {
    bankHost.forgetSlotTarget();
    const preset = project.presets.find((p) => p.id === presetId);
    if (!preset) return;
    const { muteInactive, targets } = host.context();
    const spec = routeThroughMixloft(
      { route: presetRouteOfPreset(project, preset), program: preset.program, ccs: [], key: `${track.id}:pedalboard` },
      targets,
    );
    sendBlockPresetNow(deps.controller, project, spec, muteInactive, targets).catch(deps.fail);
  }

  function controlDirect(presetId: string, cc: number, value: number) {
    const project = host.project();
    const preset = project.presets.find((p) => p.id === presetId);
    if (!preset) return;
    const { route } = routeThroughMixloft(
      { route: presetRouteOfPreset(project, preset), program: null, ccs: [], key: 'control' },
      host.context().targets,
    );
    if (route) deps.sendControl(route, cc, value).catch(deps.fail);
  }

  const link: StagePedalboardLink = {
    mods(presetId) {
      const project = host.project();
      const effects = effectsForPreset(project, project.presets.find((p) => p.id === presetId));
      return (project.padMods ?? []).flatMap((id) => effects.filter((e) => e.id === id).map(({ id: effectId, name, cc }) => ({ id: effectId, name, cc })));
    },

    apply(track, presetId, bankIndex) {
      waiting = null;
      const project = host.project();
      const slot = bankOf(project, bankIndex)?.presetIds.slice(0, 4).indexOf(presetId) ?? -1;
      const state = slot < 0 ? null : loaded(bankIndex);
      if (state) {
        const { plan, answer } = state;
        const routed = plan?.slots.some((s) => s.slot === slot) ?? false;
        if (answer?.unavailable.includes(slot)) return;
        if (routed && !answer) {
          waiting = { track, presetId, bankIndex };
          return;
        }
        if (answer?.ready && answer.resident?.includes(slot)) {
          void bankHost.activateLoadedSlot(slot);
          return;
        }
        if (routed) return;
      }
      sendDirect(track, project, presetId);
    },

    control(_track, presetId, cc, on) {
      const value = on ? 127 : 0;
      // Through the slot that sounds in the companion, else to the preset's own route.
      bankHost.sendLoadedControl(cc, value).then(
        (sent) => {
          if (!sent) controlDirect(presetId, cc, value);
        },
        () => controlDirect(presetId, cc, value),
      );
    },

    bank(_track, bankIndex) {
      const state = loaded(bankIndex);
      if (!state) return IDLE;
      if (!state.answer) return { loading: true, unavailable: [], error: null };
      return { loading: false, unavailable: state.answer.unavailable, error: state.answer.error || null };
    },
  };
  return link;
}
