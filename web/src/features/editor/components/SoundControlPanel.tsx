import type { Dispatch, ReactNode, SetStateAction } from 'react';
import { HelpHint } from '../../../components/ui/HelpHint';
import { useI18n } from '../../../i18n/useI18n';
import {
  projectBanks,
  setPresetControlMode,
  updateTrack,
  type EditorState,
  type PresetControlMode,
  type Project,
  type Track,
} from '../../../project';

const MODES: readonly [PresetControlMode, 'modeAutoShort' | 'modeMidiScriptShort' | 'modeManualShort'][] = [
  ['automatic', 'modeAutoShort'],
  ['midi-script', 'modeMidiScriptShort'],
  ['pedalboard', 'modeManualShort'],
];

interface Props {
  project: Project;
  /** The song as the set list mode presents it. */
  track: Track;
  locked: boolean;
  setState: Dispatch<SetStateAction<EditorState>>;
  /** The MIDI cue editor, shown in midi-script mode. */
  cueEditor?: ReactNode;
}

/** How the song changes sounds: by its blocks' presets, by a MIDI script, or by hand from the pedalboard. */
export function SoundControlPanel({ project, track, locked, setState, cueEditor }: Props) {
  const { t } = useI18n();
  const mode = track.presetControlMode ?? 'automatic';
  const id = track.id;
  const hint = mode === 'automatic' ? t('presetControlAutomatic') : mode === 'midi-script' ? t('presetControlMidiScript') : null;
  const banks = project.pedalboardMode === 'classic' ? [] : projectBanks(project);
  return (
    <>
      <section className="sound-control rack-panel" aria-label={t('presetControl')}>
        <fieldset className="sound-control-body" disabled={locked}>
          <div className="sound-control-head">
            <h3>{t('presetControl')}</h3>
            {hint ? <HelpHint title={t('presetControl')} content={hint} /> : null}
          </div>
          <div className="segmented" role="group" aria-label={t('presetControl')}>
            {MODES.map(([value, key]) => (
              <button
                key={value}
                type="button"
                className="compact"
                aria-pressed={mode === value}
                onClick={() => setState((s) => setPresetControlMode(s, id, value))}
              >
                {t(key)}
              </button>
            ))}
          </div>
          {mode === 'pedalboard' && banks.length > 0 ? (
            <label className="block-field">
              <span>{t('startBank')}</span>
              <select
                value={track.pedalboardStartBankId ?? banks[0].id}
                onChange={(event) => setState((s) => updateTrack(s, id, { pedalboardStartBankId: event.target.value }))}
              >
                {banks.map((bank, i) => (
                  <option key={bank.id} value={bank.id}>
                    {`${i + 1}. ${bank.name}`}
                  </option>
                ))}
              </select>
            </label>
          ) : null}
        </fieldset>
      </section>
      {mode === 'midi-script' ? (
        <div className="editor-slot" data-slot="midi-cues">
          {cueEditor}
        </div>
      ) : null}
    </>
  );
}
