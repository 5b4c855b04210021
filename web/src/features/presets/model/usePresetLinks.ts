import { useEffect, useMemo, useRef, useState } from 'react';
import type { MidiPortStatus } from '../../../lib/core';
import type { Block, Project, Track } from '../../../project';
import { midiOutputs } from '../api/midiOutputs';
import { directPresetTransport } from '../api/transports';
import { createEditorPresets, enabledMidiPorts, type EditorPresets } from './editorPresets';
import type { PresetContext } from './types';

export interface PresetLinksOptions {
  project: Project;
  context: PresetContext;
  /** The selected block of the song in the editor, as its mode presents it. */
  selected: { track: Track; block: Block } | null;
  /** Rises when the companion came back; what it had prepared is gone. */
  recovery: number;
  showProblem(text: string): void;
}

/** The editor's preset and port links, and the state of its MIDI output ports. */
export function usePresetLinks({ project, context, selected, recovery, showProblem }: PresetLinksOptions) {
  const latest = useRef({ project, context, showProblem });
  latest.current = { project, context, showProblem };
  const [ports, setPorts] = useState<MidiPortStatus[]>([]);

  const editor = useRef<EditorPresets | null>(null);
  editor.current ??= createEditorPresets(directPresetTransport, {
    project: () => latest.current.project,
    context: () => latest.current.context,
    showProblem: (text) => latest.current.showProblem(text),
    syncPorts: (names, reopen) => midiOutputs.sync(names, reopen),
    portsSynced: setPorts,
  });
  const links = editor.current;

  const portKey = JSON.stringify(enabledMidiPorts(project));
  useEffect(() => {
    void links.midiPorts.syncOutputs(false);
  }, [links, portKey]);

  // The selected block's preset goes out again when what it sends changed, or the companion came back.
  const specKey = selected ? links.specOf(selected.track, selected.block).key : null;
  const last = useRef({ blockId: selected?.block.id ?? null, specKey, recovery, mute: context.muteInactive });
  useEffect(() => {
    const before = last.current;
    last.current = { blockId: selected?.block.id ?? null, specKey, recovery, mute: context.muteInactive };
    if (recovery !== before.recovery) links.presets.reset();
    // A newly selected block was sent by whoever selected it.
    if (!selected || selected.block.id !== before.blockId) return;
    if (specKey !== before.specKey || recovery !== before.recovery || context.muteInactive !== before.mute) {
      links.presets.sendNow(selected.track, selected.block);
    }
  }, [links, selected, specKey, recovery, context.muteInactive]);

  const connected = useMemo(() => ports.filter((p) => p.connected).length, [ports]);
  return { presets: links.presets, midiPorts: links.midiPorts, ports, connected };
}
