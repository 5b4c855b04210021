import type { ReactNode } from 'react';
import type { MidiMessage, PresetDestination } from '../../../project';
import { messagesFromPresetFields, presetFieldsFromMessages, type ProfilePresetFields } from '../../presets';

const T = {
  ru: {
    number: 'Номер',
    preset: 'Пресет',
    keep: 'Не менять',
    bank: 'Банк',
    group: 'Группа пресетов',
    scene: 'Сцена',
    library: 'Звук из библиотеки',
    noName: 'Нет сохранённого названия',
    scenesOff: 'Сцены выключены',
    scenesHint: 'Укажите CC Scene Select в настройках процессора.',
  },
  en: {
    number: 'Number',
    preset: 'Preset',
    keep: 'Keep current',
    bank: 'Bank',
    group: 'Preset group',
    scene: 'Scene',
    library: 'Sound from library',
    noName: 'No saved name',
    scenesOff: 'Scenes are not configured',
    scenesHint: 'Set the Scene Select CC in this processor settings.',
  },
};

export interface ProgrammerProps {
  messages: MidiMessage[];
  destination: PresetDestination;
  libraryPresets: { name: string; program: number; displayed: number }[];
  lang: 'ru' | 'en';
  onChange: (messages: MidiMessage[]) => void;
}

const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
const numbered = (from: number, to: number, label: (v: number) => string) =>
  range(from, to).map((v): [number, string] => [v, label(v)]);

type Set = (patch: Partial<ProfilePresetFields>) => void;
type Text = (typeof T)['ru'];

interface ChoiceProps {
  label: string;
  value: number | undefined;
  options: [number, string][];
  field: keyof ProfilePresetFields;
  /** Offers "keep current", which leaves the field out. */
  keep?: boolean;
  text: Text;
  set: Set;
}

function Choice({ label, value, options, field, keep = true, text, set }: ChoiceProps) {
  return (
    <label>
      <span>{label}</span>
      <select
        value={value === undefined ? '' : String(value)}
        onChange={(e) => set({ [field]: e.target.value === '' ? undefined : Number(e.target.value) })}
      >
        {keep ? <option value="">{text.keep}</option> : null}
        {options.map(([v, l]) => (
          <option key={v} value={v}>
            {l}
          </option>
        ))}
      </select>
    </label>
  );
}

/** The preset number as the destination shows it (from 0 or 1); stored from 1. */
function PresetNumber({ profile, destination, fields, text, set }: FieldsProps) {
  const mk300 = profile === 'mvave-mk300';
  const base = mk300 ? 1 : destination.pcDisplayBase === 0 ? 0 : 1;
  const limit = mk300 ? 160 : 128;
  return (
    <label>
      <span>{mk300 ? text.number : text.preset}</span>
      <input
        type="number"
        min={base}
        max={limit - 1 + base}
        value={fields.preset - 1 + base}
        onChange={(e) => {
          const v = Number(e.target.value);
          set({
            preset: Number.isFinite(v) && e.target.value !== '' ? Math.min(limit, Math.max(1, Math.round(v) - base + 1)) : 1,
          });
        }}
      />
    </label>
  );
}

interface FieldsProps {
  profile: string;
  destination: PresetDestination;
  fields: ProfilePresetFields;
  libraryPresets: ProgrammerProps['libraryPresets'];
  text: Text;
  set: Set;
}

function QuadCortexFields(p: FieldsProps) {
  const { fields, text, set } = p;
  const setlists: [number, string][] = [[0, 'Factory Presets'], [1, 'My Presets'], ...numbered(2, 12, (v) => `User ${v - 1}`)];
  const groups: [number, string][] = [
    [0, '1–128'],
    [1, '129–256'],
  ];
  return (
    <>
      <Choice label="Setlist" value={fields.setlist} options={setlists} field="setlist" keep={false} text={text} set={set} />
      <Choice label={text.group} value={fields.group} options={groups} field="group" keep={false} text={text} set={set} />
      <PresetNumber {...p} />
      <Choice
        label="Scene"
        value={fields.scene}
        options={numbered(1, 8, (n) => `Scene ${String.fromCharCode(64 + n)}`)}
        field="scene"
        text={text}
        set={set}
      />
    </>
  );
}

function HelixFields(p: FieldsProps) {
  const { fields, text, set } = p;
  return (
    <>
      <Choice
        label="Setlist"
        value={fields.setlist}
        options={numbered(0, 7, (v) => `Setlist ${v + 1}`)}
        field="setlist"
        text={text}
        set={set}
      />
      <PresetNumber {...p} />
      <Choice label="Snapshot" value={fields.scene} options={numbered(1, 8, String)} field="scene" text={text} set={set} />
    </>
  );
}

function KemperFields({ fields, text, set }: FieldsProps) {
  return (
    <>
      <label>
        <span>Performance</span>
        <input
          type="number"
          min={1}
          max={125}
          value={fields.performance ?? 1}
          onChange={(e) => set({ performance: Math.min(125, Math.max(1, Math.round(Number(e.target.value)) || 1)) })}
        />
      </label>
      <Choice
        label="Slot"
        value={fields.slot}
        options={numbered(1, 5, (v) => `Slot ${v}`)}
        field="slot"
        keep={false}
        text={text}
        set={set}
      />
    </>
  );
}

function FractalFields(p: FieldsProps) {
  const { destination, fields, text, set } = p;
  return (
    <>
      <Choice
        label={text.bank}
        value={fields.bank}
        options={numbered(0, 7, (v) => `${text.bank} ${v + 1}`)}
        field="bank"
        text={text}
        set={set}
      />
      <PresetNumber {...p} />
      {destination.sceneController === undefined ? (
        <p className="midi-cue-note">
          <strong>{text.scenesOff}</strong> {text.scenesHint}
        </p>
      ) : (
        <Choice label={text.scene} value={fields.scene} options={numbered(1, 8, String)} field="scene" text={text} set={set} />
      )}
    </>
  );
}

function BossFields(p: FieldsProps) {
  const { fields, text, set } = p;
  return (
    <>
      <Choice
        label={text.bank}
        value={fields.bank}
        options={numbered(0, 2, (v) => `${text.bank} ${v + 1}`)}
        field="bank"
        keep={false}
        text={text}
        set={set}
      />
      <PresetNumber {...p} />
    </>
  );
}

function Mk300Fields(p: FieldsProps) {
  const { fields, libraryPresets, text, set } = p;
  return (
    <>
      <label>
        <span>{text.library}</span>
        <select
          disabled={libraryPresets.length === 0}
          value={libraryPresets.some((l) => l.program === fields.preset) ? String(fields.preset) : ''}
          onChange={(e) => e.target.value && set({ preset: Number(e.target.value) })}
        >
          <option value="">{text.noName}</option>
          {libraryPresets.map((l) => (
            <option key={`${l.program}-${l.name}`} value={l.program}>{`${l.name} — ${l.displayed}`}</option>
          ))}
        </select>
      </label>
      <PresetNumber {...p} />
    </>
  );
}

function GenericFields(p: FieldsProps) {
  const { fields, text, set } = p;
  return (
    <>
      <label>
        <span>{text.bank}</span>
        <input
          type="number"
          min={1}
          max={128}
          placeholder={text.keep}
          value={fields.bank === undefined ? '' : fields.bank + 1}
          onChange={(e) =>
            set({
              bank: e.target.value === '' ? undefined : Math.min(127, Math.max(0, Math.round(Number(e.target.value)) - 1 || 0)),
            })
          }
        />
      </label>
      <PresetNumber {...p} />
    </>
  );
}

const PROFILE_FIELDS: Record<string, (p: FieldsProps) => ReactNode> = {
  'quad-cortex': QuadCortexFields,
  'line6-helix': HelixFields,
  'kemper-profiler': KemperFields,
  'fractal-axe-fx': FractalFields,
  'boss-gt1000': BossFields,
  'mvave-mk300': Mk300Fields,
};

/** The preset fields of the destination's profile; each change rebuilds the messages it manages. */
export function PresetProgrammer({ messages, destination, libraryPresets, lang, onChange }: ProgrammerProps) {
  const profile = destination.deviceProfile ?? 'generic';
  const scene = destination.sceneController;
  const fields = presetFieldsFromMessages(profile, messages, scene);
  const set: Set = (patch) => {
    const next: ProfilePresetFields = { ...fields, ...patch };
    for (const key of Object.keys(patch) as (keyof ProfilePresetFields)[]) if (patch[key] === undefined) delete next[key];
    onChange(messagesFromPresetFields(profile, next, messages, scene));
  };
  const Fields = PROFILE_FIELDS[profile] ?? GenericFields;
  return (
    <div className="midi-cue-programmer">
      <Fields
        profile={profile}
        destination={destination}
        fields={fields}
        libraryPresets={libraryPresets}
        text={T[lang]}
        set={set}
      />
    </div>
  );
}
