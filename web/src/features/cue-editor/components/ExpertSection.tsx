// The card's section for experts: the cue's name, what it does after a seek, the device it speaks to,
// and its raw message lists with keys that add the device's usual commands.

import { useState } from 'react';
import { HelpHint } from '../../../components/ui/HelpHint';
import type { MidiCue, MidiMessage, PresetDestination, Track } from '../../../project';
import { getDeviceProfile } from '../../presets';
import { destinationSceneController, triggerLabel, type Lang } from '../model/cueEditor';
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

const cc = (controller: number, value: number): MidiMessage => ({ kind: 'cc', controller, value });

/** The keys that add a message: a program, a controller, the scene and, on a Quad Cortex, its views. */
export function expertAdds(d: PresetDestination | undefined): [string, MidiMessage][] {
  const adds: [string, MidiMessage][] = [
    ['+ PC', { kind: 'pc', program: 0 }],
    ['+ CC', cc(0, 0)],
  ];
  const scene = destinationSceneController(d);
  if (scene !== undefined) adds.push([d?.deviceProfile === 'line6-helix' ? '+ SNAPSHOT' : '+ SCENE', cc(scene, 0)]);
  if (d?.deviceProfile === 'quad-cortex') adds.push(['+ GIG VIEW', cc(46, 127)], ['+ MODE', cc(47, 1)]);
  return adds;
}

export function ExpertSection({ cue, track, destination, lang, text, onPatch }: Props) {
  const manual = cue.trigger === 'manual';
  // Where the card shows nothing simpler above it, the section is the cue's editor and opens at once.
  const plain = !cue.messages.some((m) => m.kind === 'pc') && cue.messages.length !== 1 && !manual;
  const [expanded, setExpanded] = useState(plain);
  const profile = getDeviceProfile(destination?.deviceProfile);
  const setMessages = (key: 'messages' | 'releaseMessages', list: MidiMessage[]) => onPatch({ [key]: list } as Partial<MidiCue>);
  return (
    <>
      {manual ? null : (
        <button
          type="button"
          onClick={() => {
            setMessages('messages', [...cue.messages, cc(0, 0)]);
            setExpanded(true);
          }}
        >
          {text.addCommand}
        </button>
      )}
      <details className="midi-cue-expert" open={expanded} onToggle={(e) => setExpanded(e.currentTarget.open)}>
        <summary>{plain ? text.messages : text.expertMessages}</summary>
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
        <p className="midi-cue-profile">
          <span>{`${profile.maker ?? 'MIDI'} ${profile.name}`}</span>
          {profile.hint ? <HelpHint title={profile.name} content={profile.hint} /> : null}
        </p>
        <MessageRows
          title={manual ? text.press : null}
          messages={cue.messages}
          device={destination}
          onChange={(list) => setMessages('messages', list)}
          emptyText={text.addMessage}
          adds={expertAdds(destination)}
        />
        {manual ? (
          <MessageRows
            title={text.release}
            prefix="R"
            messages={cue.releaseMessages ?? []}
            device={destination}
            onChange={(list) => setMessages('releaseMessages', list)}
            emptyText={text.addMessage}
            adds={[['+ CC', cc(1, 0)]]}
          />
        ) : null}
      </details>
    </>
  );
}
