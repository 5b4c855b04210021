// The cues as text commands: the text follows the list until it is edited; applying it replaces the
// list, or lists the errors and changes nothing. The text lives with the editor, not with this view,
// so that switching views keeps an edit.

import { useEffect, useMemo, useState } from 'react';
import { HelpHint } from '../../../components/ui/HelpHint';
import type { MidiCue, PresetDestination } from '../../../project';
import { EXAMPLE_SCRIPT, cuesToScript, parseScript } from '../../cues';
import type { Texts } from './cueTexts';

export function useCueScript(cues: MidiCue[], trackId: string) {
  const [script, setScript] = useState(() => cuesToScript(cues));
  const [edited, setEdited] = useState(false);
  const [errors, setErrors] = useState<string[]>([]);
  const source = useMemo(() => cuesToScript(cues), [cues]);
  useEffect(() => {
    if (!edited) setScript(source);
  }, [source, edited]);
  // Another song starts afresh.
  useEffect(() => {
    setEdited(false);
    setErrors([]);
  }, [trackId]);
  return { script, setScript, edited, setEdited, errors, setErrors, source };
}

export type CueScript = ReturnType<typeof useCueScript>;

interface Props {
  state: CueScript;
  locked: boolean;
  /** The device a line without one goes to. */
  defaultDeviceId: string;
  destinations: PresetDestination[];
  text: Texts;
  onApply: (cues: MidiCue[]) => void;
}

export function CueScriptView({ state, locked, defaultDeviceId, destinations, text, onApply }: Props) {
  const { script, setScript, setEdited, errors, setErrors, source } = state;
  const apply = () => {
    const result = parseScript(script, defaultDeviceId, undefined, destinations);
    if (result.errors.length > 0) {
      setErrors(result.errors);
      return;
    }
    setErrors([]);
    setEdited(false);
    onApply(result.cues);
  };
  return (
    <div className="midi-cue-script">
      <div className="midi-cue-script-head">
        <h4>{text.script}</h4>
        <HelpHint title={text.script} content={text.scriptHelp} />
      </div>
      <textarea
        aria-label={text.script}
        value={script}
        placeholder={EXAMPLE_SCRIPT}
        rows={Math.min(16, Math.max(4, script.split('\n').length + 1))}
        readOnly={locked}
        onChange={(e) => {
          setScript(e.target.value);
          setEdited(true);
          setErrors([]);
        }}
      />
      {errors.length > 0 ? (
        <ul className="midi-cue-errors" role="alert">
          {errors.map((e, i) => (
            <li key={i}>{e}</li>
          ))}
        </ul>
      ) : null}
      <div className="midi-cue-toolbar">
        <button
          type="button"
          onClick={() => {
            setScript(source);
            setEdited(false);
            setErrors([]);
          }}
        >
          {text.refresh}
        </button>
        <button type="button" className="primary" disabled={locked} onClick={apply}>
          {text.apply}
        </button>
      </div>
    </div>
  );
}
