// The card's section for experts: the cue's name, what it does after a seek, and its raw message lists.

import type { MidiCue, MidiMessage, PresetDestination, Track } from '../../../project';
import { defaultPresetFields, messagesFromPresetFields } from '../../presets';
import { triggerLabel, type Lang } from '../model/cueEditor';
import type { Texts } from './cueTexts';
import { MessageRows } from './MessageRows';

interface Props {
  cue: MidiCue;
  track: Track;
  destination: PresetDestination | undefined;
  lang: Lang;
  text: Texts;
  onPatch: (p: Partial<MidiCue>) => void;
}

export function ExpertSection({ cue, track, destination, lang, text, onPatch }: Props) {
  const manual = cue.trigger === 'manual';
  const setMessages = (key: 'messages' | 'releaseMessages', list: MidiMessage[]) => onPatch({ [key]: list } as Partial<MidiCue>);
  return (
    <details
      className="midi-cue-expert"
      open={!cue.messages.some((m) => m.kind === 'pc') && cue.messages.length !== 1 && !manual}
    >
      <summary>{text.messages}</summary>
      <label>
        <span>{text.eventName}</span>
        <input
          value={cue.name}
          placeholder={triggerLabel(cue, track.blocks, lang)}
          onChange={(e) => onPatch({ name: e.target.value })}
        />
      </label>
      <label>
        <span>{text.afterSeek}</span>
        <select value={cue.behavior ?? 'state'} onChange={(e) => onPatch({ behavior: e.target.value as MidiCue['behavior'] })}>
          <option value="state">{text.state}</option>
          <option value="pulse">{text.pulse}</option>
        </select>
      </label>
      <MessageRows
        title={manual ? text.press : null}
        messages={cue.messages}
        device={destination}
        onChange={(list) => setMessages('messages', list)}
        emptyText={text.addMessage}
      />
      {manual ? (
        <MessageRows
          title={text.release}
          prefix="R"
          messages={cue.releaseMessages ?? []}
          device={destination}
          onChange={(list) => setMessages('releaseMessages', list)}
          emptyText={text.addMessage}
        />
      ) : null}
      {!manual ? (
        <button
          type="button"
          onClick={() =>
            setMessages(
              'messages',
              cue.messages.length === 0 && destination
                ? messagesFromPresetFields(
                    destination.deviceProfile ?? 'generic',
                    defaultPresetFields(destination.deviceProfile ?? 'generic'),
                    [],
                    destination.sceneController,
                  )
                : [...cue.messages, { kind: 'cc', controller: 0, value: 0 }],
            )
          }
        >
          {text.addCommand}
        </button>
      ) : null}
    </details>
  );
}
