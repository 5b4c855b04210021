// A cue's message list as the expert edits it: kind, numbers and channel per row, moved, removed and added.

import { AppIcon } from '../../../components/ui/AppIcon';
import type { MidiMessage, PresetDestination } from '../../../project';
import { clampByte } from '../model/cueEditor';

export function MessageRows({
  title,
  prefix = '',
  messages,
  device,
  onChange,
  emptyText,
  adds,
}: {
  title: string | null;
  prefix?: string;
  messages: MidiMessage[];
  device: PresetDestination | undefined;
  onChange: (list: MidiMessage[]) => void;
  emptyText: string;
  /** The keys under the rows, each with the message it appends. */
  adds: readonly (readonly [string, MidiMessage])[];
}) {
  const maxProgram = device?.deviceProfile === 'mvave-mk300' ? 159 : 127;
  const set = (i: number, m: MidiMessage) => onChange(messages.map((x, j) => (j === i ? m : x)));
  const move = (i: number, d: number) => {
    const j = i + d;
    if (j < 0 || j >= messages.length) return;
    const next = messages.slice();
    [next[i], next[j]] = [next[j], next[i]];
    onChange(next);
  };
  return (
    <div className="midi-cue-messages">
      {title ? <h5>{title}</h5> : null}
      {messages.length === 0 ? <p className="midi-cue-note">{emptyText}</p> : null}
      {messages.map((m, i) => (
        <div key={i} className="midi-cue-message">
          <span className="midi-cue-pos">{`${prefix}${i + 1}`}</span>
          <select
            aria-label={`${prefix}${i + 1}`}
            value={m.kind}
            onChange={(e) =>
              set(i, e.target.value === 'pc' ? { kind: 'pc', program: 0 } : { kind: 'cc', controller: 0, value: 0 })
            }
          >
            <option value="cc">CC</option>
            <option value="pc">PC</option>
          </select>
          {m.kind === 'cc' ? (
            <>
              <input
                type="number"
                aria-label="№"
                min={0}
                max={127}
                value={m.controller}
                onChange={(e) => set(i, { ...m, controller: clampByte(Number(e.target.value)) })}
              />
              <input
                type="number"
                aria-label="VALUE"
                min={0}
                max={127}
                value={m.value}
                onChange={(e) => set(i, { ...m, value: clampByte(Number(e.target.value)) })}
              />
            </>
          ) : (
            <input
              type="number"
              aria-label="PROGRAM"
              min={0}
              max={maxProgram}
              value={m.program}
              onChange={(e) => set(i, { ...m, program: clampByte(Number(e.target.value), maxProgram) })}
            />
          )}
          <input
            type="number"
            aria-label="CH"
            min={1}
            max={16}
            placeholder={String(device?.channel ?? 1)}
            value={m.channel ?? ''}
            onChange={(e) => {
              const { channel: _drop, ...rest } = m;
              void _drop;
              set(
                i,
                e.target.value === ''
                  ? (rest as MidiMessage)
                  : ({ ...m, channel: Math.min(16, Math.max(1, Math.round(Number(e.target.value)) || 1)) } as MidiMessage),
              );
            }}
          />
          <button type="button" className="compact" aria-label="↑" onClick={() => move(i, -1)}>
            ↑
          </button>
          <button type="button" className="compact" aria-label="↓" onClick={() => move(i, 1)}>
            ↓
          </button>
          <button type="button" className="compact" aria-label="✕" onClick={() => onChange(messages.filter((_, j) => j !== i))}>
            <AppIcon name="delete" />
          </button>
        </div>
      ))}
      {adds.length > 0 ? (
        <div className="midi-cue-toolbar">
          {adds.map(([label, message]) => (
            <button key={label} type="button" className="compact" onClick={() => onChange([...messages, message])}>
              {label}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
