// The editor's block presets and MIDI ports as playback reaches them: one controller sending
// through the direct transport, with the project and settings of the moment.

import type { MidiPortStatus } from '../../../lib/core';
import type { Block, Preset, Project, Track } from '../../../project';
import { makeBlockPresetSpec } from './blockPresets';
import {
  activateBlockPreset,
  createBlockPresetController,
  prepareBlockPreset,
  resetBlockPresetController,
  sendBlockPresetNow,
} from './controller';
import { presetRouteOfPreset, routeKey, routeThroughMixloft } from './routes';
import type { BlockPresetController, BlockPresetSpec, CcPair, PresetContext, PresetTransport } from './types';

export interface EditorPresetHost {
  project(): Project;
  context(): PresetContext;
  /** A failure as the frame's transport problem. */
  showProblem(text: string): void;
  syncPorts(portNames: readonly string[], reopen: boolean): Promise<MidiPortStatus[]>;
  portsSynced?(statuses: MidiPortStatus[]): void;
}

/** The distinct ports of the enabled MIDI destinations, in project order. */
export function enabledMidiPorts(project: Project): string[] {
  const names = project.presetDestinations
    .filter((d) => d.kind === 'midi' && d.enabled && d.portName)
    .map((d) => d.portName as string);
  return [...new Set(names)];
}

const problem = (error: unknown) => (typeof error === 'string' ? error : error instanceof Error ? error.message : String(error));

export function createEditorPresets(transport: PresetTransport, host: EditorPresetHost) {
  const controller: BlockPresetController = createBlockPresetController(transport);
  // The block presets of a MIDI script are its cues.
  const applies = (track: Track) => track.presetControlMode !== 'midi-script';
  const specOf = (track: Track, block: Block): BlockPresetSpec =>
    routeThroughMixloft(makeBlockPresetSpec(host.project(), track.id, block), host.context().targets);
  const fail = (error: unknown) => host.showProblem(problem(error));
  let lastSentKey: string | null = null;

  return {
    controller,
    specOf,
    /** The key of the preset sent last, so a selection already sent is not sent twice. */
    lastSentKey: () => lastSentKey,
    presets: {
      sendNow(track: Track, block: Block): void {
        if (!applies(track)) return;
        const { muteInactive, targets } = host.context();
        const spec = specOf(track, block);
        lastSentKey = spec.key;
        sendBlockPresetNow(controller, host.project(), spec, muteInactive, targets).catch(fail);
      },
      prepare(track: Track, block: Block): void {
        if (!applies(track)) return;
        prepareBlockPreset(controller, specOf(track, block)).promise.catch(fail);
      },
      async activate(track: Track, block: Block): Promise<boolean> {
        if (!applies(track)) return true;
        const { muteInactive, targets } = host.context();
        try {
          return await activateBlockPreset(controller, host.project(), specOf(track, block), muteInactive, targets);
        } catch (error) {
          fail(error);
          return false;
        }
      },
      reset(): void {
        resetBlockPresetController(controller);
      },
    },
    /** Plays a preset from the picker, the library or the pedalboard now, on the editor's controller. */
    audition(preset: Preset, ccs: CcPair[] = []): Promise<void> {
      const project = host.project();
      const { muteInactive, targets } = host.context();
      const route = presetRouteOfPreset(project, preset);
      const key = ['audition', preset.id, routeKey(route), preset.program, JSON.stringify(ccs)].join(':');
      const spec = routeThroughMixloft({ route, program: preset.program, ccs, key }, targets);
      return sendBlockPresetNow(controller, project, spec, muteInactive, targets).catch(fail);
    },
    midiPorts: {
      async syncOutputs(reopen: boolean): Promise<void> {
        const statuses = await host.syncPorts(enabledMidiPorts(host.project()), reopen);
        host.portsSynced?.(statuses);
      },
    },
  };
}

export type EditorPresets = ReturnType<typeof createEditorPresets>;
