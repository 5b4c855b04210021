import { useEffect, useMemo, useRef, useState } from 'react';
import type { MidiPortStatus } from '../../../lib/core';
import type { Block, Project, Track } from '../../../project';
import { midiOutputs } from '../api/midiOutputs';
import { directPresetTransport } from '../api/transports';
import { createEditorPresets, enabledMidiPorts, type EditorPresets } from './editorPresets';
import type { PresetContext, PresetTransport } from './types';

export interface PresetLinksOptions {
  project: Project;
  context: PresetContext;
  /** The selected block of the song in the editor, as its mode presents it. */
  selected: { track: Track; block: Block } | null;
  /** Rises when the companion came back; what it had prepared is gone. */
  recovery: number;
  showProblem(text: string): void;
  transport?: PresetTransport;
  syncPorts?: (portNames: readonly string[], reopen: boolean) => Promise<MidiPortStatus[]>;
}

/** The editor's preset and port links, and the state of its MIDI output ports. */
export function usePresetLinks({
  project,
  context,
  selected,
  recovery,
  showProblem,
  transport = directPresetTransport,
  syncPorts = (names, reopen) => midiOutputs.sync(names, reopen),
}: PresetLinksOptions) {
  const latest = useRef({ project, context, showProblem });
  latest.current = { project, context, showProblem };
  const [ports, setPorts] = useState<MidiPortStatus[]>([]);

  const editor = useRef<EditorPresets | null>(null);
  editor.current ??= createEditorPresets(transport, {
    project: () => latest.current.project,
    context: () => latest.current.context,
    showProblem: (text) => latest.current.showProblem(text),
    syncPorts,
    portsSynced: setPorts,
  });
  const links = editor.current;

  const portKey = JSON.stringify(enabledMidiPorts(project));
  useEffect(() => {
    void links.midiPorts.syncOutputs(false);
  }, [links, portKey]);

  // The selected block's preset goes out when the block is chosen, when what it sends changed, and
  // when the companion came back.
  const specKey = selected ? links.specOf(selected.track, selected.block).key : null;
  const last = useRef({ blockId: selected?.block.id ?? null, specKey, recovery, mute: context.muteInactive });
  useEffect(() => {
    const before = last.current;
    // While nothing is selected (the stage is open) the last selection is kept.
    last.current = {
      blockId: selected ? selected.block.id : before.blockId,
      specKey: selected ? specKey : before.specKey,
      recovery,
      mute: context.muteInactive,
    };
    if (recovery !== before.recovery) links.presets.reset();
    if (!selected) return;
    // The transport sends the blocks it selects itself.
    const chosen = selected.block.id !== before.blockId && links.lastSentKey() !== specKey;
    const changed = selected.block.id === before.blockId && (specKey !== before.specKey || context.muteInactive !== before.mute);
    if (chosen || changed || recovery !== before.recovery) links.presets.sendNow(selected.track, selected.block);
  }, [links, selected, specKey, recovery, context.muteInactive]);

  // Counted per destination, as the status bar counts them.
  const connected = useMemo(() => {
    const open = new Set(ports.filter((p) => p.connected).map((p) => p.portName));
    return project.presetDestinations.filter((d) => d.kind === 'midi' && d.enabled && d.portName && open.has(d.portName)).length;
  }, [ports, project.presetDestinations]);
  return {
    presets: links.presets,
    midiPorts: links.midiPorts,
    audition: links.audition,
    controller: links.controller,
    ports,
    connected,
  };
}
