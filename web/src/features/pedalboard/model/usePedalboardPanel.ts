import { useMemo, useRef } from 'react';
import { invokeCommand, isDesktopShell, type AbHostResponse } from '../../../lib/core';
import { useI18n } from '../../../i18n/useI18n';
import type { EditorState, PedalboardBank, Preset, Project } from '../../../project';
import { setPedalboard } from '../../../project';
import { defaultStatus, mixloftErrorText, mixloftHostClient } from '../../companion';
import { presetRouteOfPreset, routeThroughMixloft, sendRouteControl, type PresetContext } from '../../presets';
import type { PedalboardPanelProps } from '../components/PedalboardPanel';
import { projectBanks } from './banks';
import { bankLoaderRevision, createBankHost } from './bankHost';

export interface PedalboardFrameOptions {
  project: Project;
  setState: (update: (s: EditorState) => EditorState) => void;
  context: PresetContext;
  preload: boolean;
  companion: { status: AbHostResponse | null; recovery: number };
  applyStatus: (status: AbHostResponse) => void;
  audition: (preset: Preset) => unknown;
  showProblem: (text: string) => void;
  controllerCommand: PedalboardPanelProps['controllerCommand'];
}

export async function activateResidentSlot(slot: number): Promise<AbHostResponse> {
  if (!isDesktopShell) return defaultStatus();
  const reply = await invokeCommand('ab_host_activate_bank_slot', { slot });
  if (reply?.protocolVersion !== 3) throw new Error(`Incompatible Mixloft protocol ${reply?.protocolVersion || 0}; expected 3`);
  return reply;
}

/** The editor frame's side of the pedalboard panel: project data and the operations it offers. */
export function usePedalboardPanel(o: PedalboardFrameOptions): Omit<PedalboardPanelProps, 'onClose'> {
  const { t } = useI18n();
  const latest = useRef(o);
  latest.current = o;
  const host = useRef<ReturnType<typeof createBankHost> | null>(null);
  host.current ??= createBankHost({
    client: mixloftHostClient,
    activateResidentSlot,
    applyStatus: (status) => latest.current.applyStatus(status),
    errorText: (text) => mixloftErrorText(text, t),
    texts: { routingFallback: t('loadedBankRoutingFallback'), unavailable: t('loadedBankUnavailable') },
  });
  const bankHost = host.current;
  const { project } = o;
  const banks = useMemo(() => projectBanks(project), [project]);
  const mode = project.pedalboardMode === 'classic' ? 'classic' : 'banks';

  const store = (
    patch: Partial<{ pedalboardBanks: PedalboardBank[]; pad: string[]; padMods: string[]; pedalboardMode: 'classic' | 'banks' }>,
  ) =>
    o.setState((s) =>
      setPedalboard(s, {
        pedalboardBanks: projectBanks(s.project),
        pad: s.project.pad ?? [],
        padMods: s.project.padMods ?? [],
        pedalboardMode: s.project.pedalboardMode === 'classic' ? 'classic' : 'banks',
        ...patch,
      }),
    );

  const fail = (error: unknown) =>
    latest.current.showProblem(typeof error === 'string' ? error : error instanceof Error ? error.message : String(error));

  return {
    presets: project.presets,
    groups: project.presetGroups,
    targets: project.presetDestinations,
    effectGroups: project.effectGroups,
    effects: project.effects,
    mode,
    banks,
    pad: project.pad ?? [],
    padMods: project.padMods ?? [],
    controllerCommand: o.controllerCommand,
    setBanks: (pedalboardBanks) => store({ pedalboardBanks }),
    setPad: (pad) => store({ pad }),
    setPadMods: (padMods) => store({ padMods }),
    onModeChange: (pedalboardMode) => store({ pedalboardMode }),
    sendPreset: (preset) => {
      bankHost.forgetSlotTarget();
      latest.current.audition(preset);
    },
    sendControl: (cc, value, preset) => {
      const current = latest.current;
      const spec = routeThroughMixloft(
        { route: presetRouteOfPreset(current.project, preset), program: null, ccs: [], key: 'control' },
        current.context.targets,
      );
      if (!spec.route) return;
      return sendRouteControl(spec.route, cc, value).catch(fail);
    },
    loadBank: o.preload
      ? (bank) =>
          bankHost.loadBank(latest.current.project, bank, {
            ready: latest.current.companion.status?.ready === true,
            targets: latest.current.context.targets,
          })
      : undefined,
    bankLoaderRevision: bankLoaderRevision(o.preload, o.companion.status, o.companion.recovery),
    activateLoadedSlot: o.preload ? (slot) => bankHost.activateLoadedSlot(slot) : undefined,
    sendLoadedControl: o.preload ? (cc, value) => bankHost.sendLoadedControl(cc, value) : undefined,
  };
}
