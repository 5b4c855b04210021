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

/** The preset fields of the destination's profile; each change rebuilds the messages it manages. */
export function PresetProgrammer({ messages, destination, libraryPresets, lang, onChange }: ProgrammerProps) {
  const text = T[lang];
  const profile = destination.deviceProfile ?? 'generic';
  const scene = destination.sceneController;
  const fields = presetFieldsFromMessages(profile, messages, scene);
  const set = (patch: Partial<ProfilePresetFields>) => {
    const next: ProfilePresetFields = { ...fields, ...patch };
    for (const key of Object.keys(patch) as (keyof ProfilePresetFields)[]) if (patch[key] === undefined) delete next[key];
    onChange(messagesFromPresetFields(profile, next, messages, scene));
  };
  const mk300 = profile === 'mvave-mk300';
  const base = mk300 ? 1 : destination.pcDisplayBase === 0 ? 0 : 1;
  const limit = mk300 ? 160 : 128;
  const optional = (value: string) => (value === '' ? undefined : Number(value));
  const choice = (
    label: string,
    value: number | undefined,
    options: [number, string][],
    key: keyof ProfilePresetFields,
    keep = true,
  ) => (
    <label>
      <span>{label}</span>
      <select value={value === undefined ? '' : String(value)} onChange={(e) => set({ [key]: optional(e.target.value) })}>
        {keep ? <option value="">{text.keep}</option> : null}
        {options.map(([v, l]) => (
          <option key={v} value={v}>
            {l}
          </option>
        ))}
      </select>
    </label>
  );
  const number =
    profile === 'kemper-profiler' ? null : (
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
  const letters = range(1, 8).map((n): [number, string] => [n, `Scene ${String.fromCharCode(64 + n)}`]);
  return (
    <div className="midi-cue-programmer">
      {profile === 'quad-cortex' ? (
        <>
          {choice(
            'Setlist',
            fields.setlist,
            [[0, 'Factory Presets'], [1, 'My Presets'], ...range(2, 12).map((v): [number, string] => [v, `User ${v - 1}`])],
            'setlist',
            false,
          )}
          {choice(
            text.group,
            fields.group,
            [
              [0, '1–128'],
              [1, '129–256'],
            ],
            'group',
            false,
          )}
          {number}
          {choice('Scene', fields.scene, letters, 'scene')}
        </>
      ) : profile === 'line6-helix' ? (
        <>
          {choice(
            'Setlist',
            fields.setlist,
            range(0, 7).map((v): [number, string] => [v, `Setlist ${v + 1}`]),
            'setlist',
          )}
          {number}
          {choice(
            'Snapshot',
            fields.scene,
            range(1, 8).map((v): [number, string] => [v, String(v)]),
            'scene',
          )}
        </>
      ) : profile === 'kemper-profiler' ? (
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
          {choice(
            'Slot',
            fields.slot,
            range(1, 5).map((v): [number, string] => [v, `Slot ${v}`]),
            'slot',
            false,
          )}
        </>
      ) : profile === 'fractal-axe-fx' ? (
        <>
          {choice(
            text.bank,
            fields.bank,
            range(0, 7).map((v): [number, string] => [v, `${text.bank} ${v + 1}`]),
            'bank',
          )}
          {number}
          {scene === undefined ? (
            <p className="midi-cue-note">
              <strong>{text.scenesOff}</strong> {text.scenesHint}
            </p>
          ) : (
            choice(
              text.scene,
              fields.scene,
              range(1, 8).map((v): [number, string] => [v, String(v)]),
              'scene',
            )
          )}
        </>
      ) : profile === 'boss-gt1000' ? (
        <>
          {choice(
            text.bank,
            fields.bank,
            range(0, 2).map((v): [number, string] => [v, `${text.bank} ${v + 1}`]),
            'bank',
            false,
          )}
          {number}
        </>
      ) : profile === 'mvave-mk300' ? (
        <>
          <label>
            <span>{text.library}</span>
            <select
              disabled={libraryPresets.length === 0}
              value={libraryPresets.some((p) => p.program === fields.preset) ? String(fields.preset) : ''}
              onChange={(e) => e.target.value && set({ preset: Number(e.target.value) })}
            >
              <option value="">{text.noName}</option>
              {libraryPresets.map((p) => (
                <option key={`${p.program}-${p.name}`} value={p.program}>{`${p.name} — ${p.displayed}`}</option>
              ))}
            </select>
          </label>
          {number}
        </>
      ) : (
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
                  bank:
                    e.target.value === '' ? undefined : Math.min(127, Math.max(0, Math.round(Number(e.target.value)) - 1 || 0)),
                })
              }
            />
          </label>
          {number}
        </>
      )}
    </div>
  );
}
