// The cues view: the toolbar that adds cues with the chosen device, the strip, and the cards grouped by
// when they fire.

import type { MidiCue, PresetDestination } from '../../../project';
import { formatCueTime } from '../../cues';
import { cueGroup, deviceName, orderCards, snapCueTime, type SongLayout } from '../model/cueEditor';
import { CueCard } from './CueCard';
import type { MidiCueEditorProps } from './cueEditorProps';
import { CueStrip } from './CueStrip';
import type { Texts } from './cueTexts';

interface Props {
  props: MidiCueEditorProps;
  cues: MidiCue[];
  layout: SongLayout;
  devices: PresetDestination[];
  device: PresetDestination | null;
  openCard: string | null;
  testing: string | null;
  status: string;
  text: Texts;
  onDevice: (id: string) => void;
  onAdd: (trigger: MidiCue['trigger'], at?: number) => void;
  onOpenCard: (id: string | null) => void;
  onPatch: (id: string, p: Partial<MidiCue>) => void;
  onDelete: (id: string) => void;
  onTest: (cue: MidiCue) => void;
}

export function CueList(p: Props) {
  const { props, cues, layout, devices, device, text } = p;
  const { track, locked, playhead, playing, snapToBeats } = props;
  const ordered = orderCards(cues, track.blocks, layout);
  const groups = [0, 1, 2].map((g) => ordered.filter((c) => cueGroup(c) === g));
  return (
    <fieldset className="midi-cue-fields" disabled={locked}>
      <div className="midi-cue-toolbar">
        <select
          aria-label={text.device}
          value={device?.id ?? ''}
          disabled={devices.length === 0}
          onChange={(e) => p.onDevice(e.target.value)}
        >
          {devices.length === 0 ? <option value="">—</option> : null}
          {devices.map((d) => (
            <option key={d.id} value={d.id}>
              {deviceName(d)}
            </option>
          ))}
        </select>
        <button type="button" disabled={!device} onClick={() => p.onAdd('load')}>
          {text.beforeSong}
        </button>
        <button type="button" disabled={!device || track.blocks.length === 0} onClick={() => p.onAdd('block')}>
          {text.onBlock}
        </button>
        <button type="button" disabled={!device} onClick={() => p.onAdd('timeline', playhead)}>
          {`${text.here} ${formatCueTime(snapCueTime(playhead, track, layout, snapToBeats))}${playing ? '  M' : ''}`}
        </button>
      </div>
      {devices.length === 0 ? <p className="midi-cue-note">{text.noDevices}</p> : null}
      <CueStrip
        track={track}
        cues={cues}
        layout={layout}
        playhead={playhead}
        peaks={props.peaks}
        peaksOffsetSec={props.peaksOffsetSec ?? 0}
        snap={(t) => snapCueTime(t, track, layout, snapToBeats)}
        onOpen={p.onOpenCard}
        onMove={(id, atSec) => p.onPatch(id, { atSec })}
      />
      {p.status ? (
        <p className="midi-cue-status" role="status">
          {p.status}
        </p>
      ) : null}
      {cues.length === 0 ? <p className="midi-cue-note">{text.empty}</p> : null}
      {groups.map((list, g) =>
        list.length > 0 ? (
          <div key={g} className="midi-cue-group">
            <h4>{text.groups[g]}</h4>
            {list.map((cue) => (
              <CueCard
                key={cue.id}
                cue={cue}
                props={props}
                layout={layout}
                open={p.openCard === cue.id}
                testing={p.testing}
                onToggle={() => p.onOpenCard(p.openCard === cue.id ? null : cue.id)}
                onPatch={(patch) => p.onPatch(cue.id, patch)}
                onDelete={() => p.onDelete(cue.id)}
                onTest={() => p.onTest(cue)}
              />
            ))}
          </div>
        ) : null,
      )}
      <button type="button" disabled={!device} onClick={() => p.onAdd('manual')}>
        {text.manual}
      </button>
    </fieldset>
  );
}
