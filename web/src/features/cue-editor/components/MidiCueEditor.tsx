// The MIDI cues of one song in two views of one list: a strip with a card per cue, and text commands.
// Every change hands the whole new list to the track editor; a locked song is shown but takes nothing.

import { useEffect, useMemo, useRef, useState } from 'react';
import { useI18n } from '../../../i18n/useI18n';
import { normalizeMidiCues, type MidiCue } from '../../../project';
import { addCue, cueCountText, isCueKey, snapCueTime, songLayout, type Lang } from '../model/cueEditor';
import type { MidiCueEditorProps } from './cueEditorProps';
import { CueList } from './CueList';
import { CueScriptView, useCueScript } from './CueScriptView';
import { CUE_TEXTS } from './cueTexts';
import '../cue-editor.css';

export type { MidiCueEditorProps, SongPedalChoice } from './cueEditorProps';

export function MidiCueEditor(props: MidiCueEditorProps) {
  const { track, locked, destinations, playhead, playing, snapToBeats, onChange } = props;
  const lang = useI18n().lang as Lang;
  const text = CUE_TEXTS[lang];
  const cues = useMemo(() => normalizeMidiCues(track), [track]);
  const layout = useMemo(() => songLayout(track), [track]);
  const devices = destinations.filter((d) => d.kind === 'midi' && d.enabled);
  const [deviceId, setDeviceId] = useState<string | null>(null);
  const device = devices.find((d) => d.id === deviceId) ?? devices[0] ?? null;
  const [open, setOpen] = useState(true);
  const [view, setView] = useState<'timeline' | 'commands'>('timeline');
  const [openCard, setOpenCard] = useState<string | null>(null);
  const [status, setStatus] = useState('');
  const [testing, setTesting] = useState<string | null>(null);
  const script = useCueScript(cues, track.id);

  useEffect(() => {
    setOpenCard(null);
    setStatus('');
  }, [track.id]);

  const change = (next: MidiCue[]) => {
    if (!locked) onChange(next);
  };
  const patch = (id: string, p: Partial<MidiCue>) => change(cues.map((c) => (c.id === id ? { ...c, ...p } : c)));

  const add = (trigger: MidiCue['trigger'], at?: number) => {
    if (locked || !device) return;
    const outcome = addCue(cues, {
      trigger,
      atSec: at === undefined ? undefined : snapCueTime(at, track, layout, snapToBeats),
      device,
      blocks: track.blocks,
    });
    if (outcome.kind === 'open') {
      setOpenCard(outcome.cueId);
      return;
    }
    change([...cues, outcome.cue]);
    setOpenCard(outcome.cue.id);
  };

  const latest = useRef({ add, open, view, playing, device, locked, playhead });
  latest.current = { add, open, view, playing, device, locked, playhead };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const l = latest.current;
      if (!isCueKey(event) || !l.open || l.view !== 'timeline' || !l.playing || !l.device || l.locked) return;
      event.preventDefault();
      l.add('timeline', l.playhead);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const test = async (cue: MidiCue) => {
    setTesting(cue.id);
    setStatus('');
    try {
      await props.onTest(cue);
      setStatus(text.sent);
    } catch (error) {
      setStatus(typeof error === 'string' ? error : error instanceof Error ? error.message : String(error));
    } finally {
      setTesting(null);
    }
  };

  return (
    <section className={`midi-cue-editor${locked ? ' is-locked' : ''}`} aria-label={text.title}>
      <button type="button" className="midi-cue-head" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span className="midi-cue-title">{text.title}</span>
        <span className="midi-cue-count">{cueCountText(cues.length, lang)}</span>
      </button>
      {open ? (
        <div className="midi-cue-body">
          <div className="midi-cue-views" role="tablist">
            <button type="button" role="tab" aria-selected={view === 'timeline'} onClick={() => setView('timeline')}>
              {text.cues}
            </button>
            <button type="button" role="tab" aria-selected={view === 'commands'} onClick={() => setView('commands')}>
              {text.commands}
            </button>
          </div>
          {view === 'timeline' ? (
            <CueList
              props={props}
              cues={cues}
              layout={layout}
              devices={devices}
              device={device}
              openCard={openCard}
              testing={testing}
              status={status}
              text={text}
              onDevice={setDeviceId}
              onAdd={add}
              onOpenCard={setOpenCard}
              onPatch={patch}
              onDelete={(id) => change(cues.filter((c) => c.id !== id))}
              onTest={(cue) => void test(cue)}
            />
          ) : (
            <CueScriptView
              state={script}
              locked={locked}
              defaultDeviceId={device?.id ?? ''}
              destinations={destinations}
              text={text}
              onApply={change}
            />
          )}
        </div>
      ) : null}
    </section>
  );
}
