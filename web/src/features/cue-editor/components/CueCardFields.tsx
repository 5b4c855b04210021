// The fields of an open cue card: when it fires, on which device, what it does, its time or block, and
// for a button cue which button runs it and how.

import { HelpHint } from '../../../components/ui/HelpHint';
import type { Block, Effect, MidiCue, PresetDestination } from '../../../project';
import { formatCueTime } from '../../cues';
import { deviceName, destinationSceneController, withAction, type CueAction, type SongLayout } from '../model/cueEditor';
import type { Texts } from './cueTexts';
import type { SongPedalChoice } from './cueEditorProps';

interface FieldProps {
  cue: MidiCue;
  text: Texts;
  onPatch: (p: Partial<MidiCue>) => void;
}

export function WhenField({ cue, text, onPatch, blocks }: FieldProps & { blocks: readonly Block[] }) {
  return (
    <label>
      <span>{text.when}</span>
      <select
        value={cue.trigger}
        onChange={(e) => {
          const trigger = e.target.value as MidiCue['trigger'];
          onPatch({
            trigger,
            atSec: trigger === 'timeline' ? (cue.atSec ?? 0) : undefined,
            blockId: trigger === 'block' ? (cue.blockId ?? blocks[0]?.id) : undefined,
          });
        }}
      >
        {(Object.keys(text.whenOptions) as MidiCue['trigger'][]).map((k) => (
          <option key={k} value={k}>
            {text.whenOptions[k]}
          </option>
        ))}
      </select>
    </label>
  );
}

/** Every MIDI destination, enabled or not; "—" for a cue that names none. */
export function DeviceField({ cue, text, onPatch, destinations }: FieldProps & { destinations: readonly PresetDestination[] }) {
  return (
    <label>
      <span>{text.device}</span>
      <select value={cue.destinationId} onChange={(e) => onPatch({ destinationId: e.target.value })}>
        {!cue.destinationId ? <option value="">—</option> : null}
        {destinations.map((d) => (
          <option key={d.id} value={d.id}>
            {deviceName(d)}
          </option>
        ))}
      </select>
    </label>
  );
}

interface ActionProps extends FieldProps {
  action: CueAction;
  destination: PresetDestination | undefined;
  effects: Effect[];
}

export function ActionField({ cue, text, onPatch, action, destination, effects }: ActionProps) {
  return (
    <label>
      <span>{text.action}</span>
      <select value={action} onChange={(e) => onPatch(withAction(cue, e.target.value as CueAction, destination, effects))}>
        <option value="preset">{text.actions.preset}</option>
        {destinationSceneController(destination) !== undefined ? (
          <option value="scene">{destination?.deviceProfile === 'line6-helix' ? 'Snapshot' : text.actions.scene}</option>
        ) : null}
        {effects.length > 0 ? <option value="effect">{text.actions.effect}</option> : null}
        <option value="custom">{text.actions.custom}</option>
      </select>
    </label>
  );
}

export function TimeField({ cue, text, onPatch, layout }: FieldProps & { layout: SongLayout }) {
  return (
    <label className="midi-cue-time-field">
      <span>{`${text.time}: ${formatCueTime(cue.atSec ?? 0)} / ${formatCueTime(layout.duration)}`}</span>
      <input
        type="range"
        min={0}
        max={Math.max(layout.duration, cue.atSec ?? 0, 1)}
        step={0.1}
        value={cue.atSec ?? 0}
        onChange={(e) => onPatch({ atSec: Number(e.target.value) })}
      />
      <input
        type="number"
        min={0}
        step={0.01}
        aria-label={text.sec}
        value={cue.atSec ?? 0}
        onChange={(e) => onPatch({ atSec: Math.min(Math.max(layout.duration, 1), Math.max(0, Number(e.target.value) || 0)) })}
      />
    </label>
  );
}

export function BlockField({
  cue,
  text,
  onPatch,
  blocks,
  layout,
}: FieldProps & { blocks: readonly Block[]; layout: SongLayout }) {
  const at = blocks.findIndex((b) => b.id === cue.blockId);
  return (
    <label>
      <span>{at < 0 ? text.block : `${text.block}: ${formatCueTime(layout.starts[at] ?? 0)}`}</span>
      {blocks.length === 0 ? (
        <em>{text.noBlocks}</em>
      ) : (
        <select value={cue.blockId ?? ''} onChange={(e) => onPatch({ blockId: e.target.value })}>
          {blocks.map((b, i) => (
            <option key={b.id} value={b.id}>{`${i + 1}. ${b.name}`}</option>
          ))}
        </select>
      )}
    </label>
  );
}

/** Which song button runs a button cue, and whether once, while held or in turns. */
export function ButtonAssignment({ cue, text, onPatch, songPedals }: FieldProps & { songPedals: readonly SongPedalChoice[] }) {
  const pedal = songPedals.find((p) => p.id === cue.pedalId);
  return (
    <fieldset className="midi-cue-button">
      <legend>
        {text.button} <HelpHint title={text.button} content={songPedals.length > 0 ? text.buttonHelp : text.buttonHelpNone} />
      </legend>
      <label>
        <span>{text.whichButton}</span>
        <select
          value={cue.pedalId ?? ''}
          onChange={(e) => {
            const chosen = songPedals.find((p) => p.id === e.target.value);
            onPatch({
              pedalId: e.target.value || undefined,
              ...(chosen && !chosen.supportsRelease ? { manualBehavior: 'press' } : {}),
            });
          }}
        >
          <option value="">{text.chooseButton}</option>
          {cue.pedalId && !pedal ? <option value={cue.pedalId}>{text.missingButton}</option> : null}
          {songPedals.map((p) => (
            <option key={p.id} value={p.id}>
              {p.label + (p.ready ? '' : text.notLearned)}
            </option>
          ))}
        </select>
      </label>
      <label>
        <span>{text.behavior}</span>
        <select
          value={cue.manualBehavior ?? 'hold'}
          onChange={(e) => onPatch({ manualBehavior: e.target.value as MidiCue['manualBehavior'] })}
        >
          <option value="press">{text.behaviors.press}</option>
          <option value="hold" disabled={!cue.releaseMessages?.length || (pedal ? !pedal.supportsRelease : false)}>
            {text.behaviors.hold}
          </option>
          <option value="toggle" disabled={!cue.releaseMessages?.length}>
            {text.behaviors.toggle}
          </option>
        </select>
      </label>
    </fieldset>
  );
}
