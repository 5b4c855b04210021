// The plain controls of a cue that sends control changes: an effect switched on or off, a scene, a
// button's controller with its press and release values, or one controller and its value.

import type { Effect, MidiCue, MidiMessage, PresetDestination } from '../../../project';
import { clampByte, type CueAction } from '../model/cueEditor';
import type { Texts } from './cueTexts';

type Cc = Extract<MidiMessage, { kind: 'cc' }>;

interface Props {
  cue: MidiCue;
  action: CueAction;
  destination: PresetDestination | undefined;
  effects: Effect[];
  text: Texts;
  onPatch: (p: Partial<MidiCue>) => void;
}

const byte = (v: string) => clampByte(Number(v));
const firstCc = (cue: MidiCue) => cue.messages.find((m): m is Cc => m.kind === 'cc');

export function CcControls(props: Props) {
  const { cue, action } = props;
  const manual = cue.trigger === 'manual';
  const first = firstCc(cue);
  const single = cue.messages.length === 1 && first ? first : null;
  if (action === 'effect' && single) return <EffectControls {...props} single={single} />;
  if (action === 'scene' && single) return <SceneControl {...props} single={single} />;
  if (manual && action === 'custom') return <ButtonCcControls {...props} />;
  if (!manual && action === 'custom' && single) return <PlainCcControls {...props} single={single} />;
  return null;
}

function EffectControls({ cue, effects, text, onPatch, single }: Props & { single: Cc }) {
  const manual = cue.trigger === 'manual';
  const value = single.value;
  const releaseFor = (v: number) => [{ kind: 'cc' as const, controller: single.controller, value: v === 0 ? 127 : 0 }];
  const setValue = (v: number) =>
    onPatch({ messages: [{ ...single, value: v }], ...(manual ? { releaseMessages: releaseFor(v) } : {}) });
  return (
    <div className="midi-cue-inline">
      <label>
        <span>{text.effect}</span>
        <select
          value={single.controller}
          onChange={(e) => {
            const cc = Number(e.target.value);
            const v = value === 0 || value === 127 ? value : 127;
            onPatch({
              messages: [{ ...single, controller: cc, value: v }],
              ...(manual ? { releaseMessages: [{ kind: 'cc', controller: cc, value: v === 0 ? 127 : 0 }] } : {}),
            });
          }}
        >
          {effects.map((e) => (
            <option key={e.id} value={e.cc}>
              {e.name || `CC ${e.cc}`}
            </option>
          ))}
        </select>
      </label>
      <label>
        <span>{text.onPress}</span>
        <select
          value={value === 0 || value === 127 ? String(value) : 'own'}
          onChange={(e) => e.target.value !== 'own' && setValue(Number(e.target.value))}
        >
          {value !== 0 && value !== 127 ? <option value="own">{`${text.own}: ${value}`}</option> : null}
          <option value="127">{text.on}</option>
          <option value="0">{text.off}</option>
        </select>
      </label>
    </div>
  );
}

function SceneControl({ cue, destination, text, onPatch, single }: Props & { single: Cc }) {
  const helix = destination?.deviceProfile === 'line6-helix';
  return (
    <label>
      <span>{helix ? 'Snapshot' : text.actions.scene}</span>
      <select
        value={single.value}
        onChange={(e) =>
          onPatch({ messages: cue.messages.map((m) => (m === single ? { ...single, value: Number(e.target.value) } : m)) })
        }
      >
        {Array.from({ length: 8 }, (_, v) => (
          <option key={v} value={v}>
            {helix ? String(v + 1) : String.fromCharCode(65 + v)}
          </option>
        ))}
      </select>
    </label>
  );
}

/** A button's controller sets the first press and release controls; the release value shows unless it only presses. */
function ButtonCcControls({ cue, text, onPatch }: Props) {
  const first = firstCc(cue);
  const release = cue.releaseMessages ?? [];
  const firstRelease = release.find((m): m is Cc => m.kind === 'cc');
  const behavior = cue.manualBehavior ?? 'hold';
  const setFirst = (patch: Partial<Cc>) => onPatch({ messages: cue.messages.map((m) => (m === first ? { ...m, ...patch } : m)) });
  const setController = (c: number) => {
    const messages = first
      ? cue.messages.map((m) => (m === first ? { ...first, controller: c } : m))
      : [...cue.messages, { kind: 'cc' as const, controller: c, value: 127 }];
    const releaseMessages = firstRelease
      ? release.map((m) => (m === firstRelease ? { ...firstRelease, controller: c } : m))
      : [...release, { kind: 'cc' as const, controller: c, value: 0 }];
    onPatch({ messages, releaseMessages });
  };
  return (
    <div className="midi-cue-inline">
      <label>
        <span>{text.controller}</span>
        <input
          type="number"
          min={0}
          max={127}
          value={first?.controller ?? 0}
          onChange={(e) => setController(byte(e.target.value))}
        />
      </label>
      <label>
        <span>{text.pressValue}</span>
        <input
          type="number"
          min={0}
          max={127}
          value={first?.value ?? 127}
          disabled={!first}
          onChange={(e) => setFirst({ value: byte(e.target.value) })}
        />
      </label>
      {behavior !== 'press' && firstRelease ? (
        <label>
          <span>{behavior === 'toggle' ? text.nextPress : text.releaseValue}</span>
          <input
            type="number"
            min={0}
            max={127}
            value={firstRelease.value}
            onChange={(e) =>
              onPatch({
                releaseMessages: release.map((m) => (m === firstRelease ? { ...firstRelease, value: byte(e.target.value) } : m)),
              })
            }
          />
        </label>
      ) : null}
    </div>
  );
}

function PlainCcControls({ cue, text, onPatch, single }: Props & { single: Cc }) {
  const setSingle = (patch: Partial<Cc>) =>
    onPatch({ messages: cue.messages.map((m) => (m === single ? { ...single, ...patch } : m)) });
  return (
    <div className="midi-cue-inline">
      <label>
        <span>CC</span>
        <input
          type="number"
          min={0}
          max={127}
          value={single.controller}
          onChange={(e) => setSingle({ controller: byte(e.target.value) })}
        />
      </label>
      <label>
        <span>{text.value}</span>
        <input
          type="number"
          min={0}
          max={127}
          value={single.value}
          onChange={(e) => setSingle({ value: byte(e.target.value) })}
        />
      </label>
    </div>
  );
}
