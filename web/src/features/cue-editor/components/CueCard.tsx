// One cue as a card: its time, summary and device in the head, with test and delete; opened, the
// fields that set when it fires and what it sends.

import { AppIcon } from '../../../components/ui/AppIcon';
import { useI18n } from '../../../i18n/useI18n';
import type { MidiCue, Project } from '../../../project';
import { cueToScriptLine, formatCueTime } from '../../cues';
import { presetDestinationOf, storedToDisplayedProgram } from '../../presets';
import {
  cueAction,
  cueGroup,
  cueSummary,
  cueTime,
  deviceName,
  triggerLabel,
  type Lang,
  type SongLayout,
} from '../model/cueEditor';
import { CcControls } from './CcControls';
import { ActionField, BlockField, ButtonAssignment, DeviceField, TimeField, WhenField } from './CueCardFields';
import type { MidiCueEditorProps } from './cueEditorProps';
import { CUE_TEXTS } from './cueTexts';
import { ExpertSection } from './ExpertSection';
import { PresetProgrammer } from './PresetProgrammer';

interface CardProps {
  cue: MidiCue;
  props: MidiCueEditorProps;
  layout: SongLayout;
  open: boolean;
  testing: string | null;
  onToggle: () => void;
  onPatch: (p: Partial<MidiCue>) => void;
  onDelete: () => void;
  onTest: () => void;
}

export function CueCard({ cue, props, layout, open, testing, onToggle, onPatch, onDelete, onTest }: CardProps) {
  const lang = useI18n().lang as Lang;
  const text = CUE_TEXTS[lang];
  const { track, destinations, presets, presetGroups } = props;
  const midiDestinations = destinations.filter((d) => d.kind === 'midi');
  const destination = midiDestinations.find((d) => d.id === cue.destinationId);
  const project = { presetDestinations: destinations, presetGroups } as Project;
  const libraryPresets = presets
    .filter((p) => presetDestinationOf(project, p)?.id === cue.destinationId)
    .map((p) => ({ name: p.name, program: p.program, displayed: storedToDisplayedProgram(p.program, destination) }));
  const effects = props.effects.filter((e) => e.destinationId === cue.destinationId);
  const summary = cueSummary(cue, { destination, effects, libraryPresets, lang });
  const subtitle = [cue.name, triggerLabel(cue, track.blocks, lang), destination ? deviceName(destination) : text.noDevice]
    .filter(Boolean)
    .join(' — ');
  const playback = cueGroup(cue) === 1;
  const action = cueAction(cue, destination, effects);
  const field = { cue, text, onPatch };

  return (
    <article className={`midi-cue-card${open ? ' is-open' : ''}`} data-cue={cue.id}>
      <header className="midi-cue-card-head">
        <button type="button" className="midi-cue-card-toggle" aria-expanded={open} onClick={onToggle}>
          {playback ? <span className="midi-cue-time">{formatCueTime(cueTime(cue, track.blocks, layout))}</span> : null}
          <span className="midi-cue-summary">{summary}</span>
          <span className="midi-cue-subtitle">{subtitle}</span>
        </button>
        <button type="button" className="compact" disabled={!destination || testing !== null} onClick={onTest}>
          {testing === cue.id ? '…' : text.test}
        </button>
        <button type="button" className="compact" aria-label={`${text.delete}: ${summary}`} onClick={onDelete}>
          <AppIcon name="delete" />
        </button>
      </header>
      {open ? (
        <div className="midi-cue-card-body">
          <WhenField {...field} blocks={track.blocks} />
          {midiDestinations.filter((d) => d.enabled).length > 1 || !destination ? (
            <DeviceField {...field} destinations={midiDestinations} />
          ) : null}
          <ActionField {...field} action={action} destination={destination} effects={effects} />
          {action === 'preset' && destination ? (
            <PresetProgrammer
              messages={cue.messages}
              destination={destination}
              libraryPresets={libraryPresets}
              lang={lang}
              onChange={(messages) => onPatch({ messages })}
            />
          ) : null}
          <CcControls cue={cue} action={action} destination={destination} effects={effects} text={text} onPatch={onPatch} />
          {cue.trigger === 'timeline' ? <TimeField {...field} layout={layout} /> : null}
          {cue.trigger === 'block' ? <BlockField {...field} blocks={track.blocks} layout={layout} /> : null}
          {cue.trigger === 'manual' ? <ButtonAssignment {...field} songPedals={props.songPedals} /> : null}
          <ExpertSection cue={cue} track={track} destination={destination} lang={lang} text={text} onPatch={onPatch} />
          <p className="midi-cue-raw">
            <span>{text.raw}</span> <code>{cueToScriptLine(cue)}</code>
          </p>
        </div>
      ) : null}
    </article>
  );
}
