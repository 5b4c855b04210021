import { Dialog } from '../../../components/ui/Dialog';
import { HelpHint } from '../../../components/ui/HelpHint';
import { useI18n } from '../../../i18n/useI18n';
import {
  ALL_OUTPUTS,
  METRONOME_SOUNDS,
  type AudioSettings,
  type BlockEditMode,
  type PlaybackSettings,
} from '../../../persistence';

export function MetroVolumeControl({
  value,
  onChange,
  className,
}: {
  value: number;
  onChange: (v: number) => void;
  className?: string;
}) {
  const { t } = useI18n();
  return (
    <label className={['metro-volume', className].filter(Boolean).join(' ')}>
      <span>
        {t('volMetro')} <span className="mono">{`${Math.round(value * 100)}%`}</span>
      </span>
      <input
        type="range"
        min={0}
        max={1.5}
        step={0.01}
        value={value}
        aria-label={t('volMetro')}
        onChange={(event) => onChange(Number(event.target.value))}
      />
    </label>
  );
}

export interface EditorSettingsProps {
  audio: AudioSettings;
  onAudioChange: (audio: AudioSettings) => void;
  playback: PlaybackSettings;
  onPlaybackChange: (playback: PlaybackSettings) => void;
  onClose: () => void;
}

const MODES: readonly BlockEditMode[] = ['milliseconds', 'bars'];

/** The click and the editing habits; every change applies at once and there is no cancel. */
export function EditorSettings({ audio, onAudioChange, playback, onPlaybackChange, onClose }: EditorSettingsProps) {
  const { t, lang } = useI18n();
  const setPlayback = (patch: Partial<PlaybackSettings>) => onPlaybackChange({ ...playback, ...patch });
  const returnLabel = lang === 'ru' ? t('returnToStart') : 'When the track ends, return to where playback started';

  return (
    <Dialog
      title={t('playbackSettings')}
      onClose={onClose}
      showClose={false}
      className="editor-settings"
      footer={
        <button type="button" className="primary" onClick={onClose}>
          {t('done')}
        </button>
      }
    >
      <div className="editor-settings-grid">
        <label>
          <span>{t('metroSound')}</span>
          <select value={playback.metroSoundId} onChange={(event) => setPlayback({ metroSoundId: Number(event.target.value) })}>
            {METRONOME_SOUNDS.map((sound) => (
              <option key={sound.id} value={sound.id}>
                {t(sound.key)}
              </option>
            ))}
          </select>
        </label>
        <label>
          <span>{t('metroOutput')}</span>
          <select
            value={audio.metroOutputId}
            onChange={(event) => onAudioChange({ ...audio, metroOutputId: event.target.value })}
          >
            {audio.outputs.map((output) => (
              <option key={output.id} value={output.id}>
                {output.name}
              </option>
            ))}
            <option value={ALL_OUTPUTS}>{t('allOutputs')}</option>
          </select>
        </label>
        <MetroVolumeControl value={audio.metroVolume} onChange={(metroVolume) => onAudioChange({ ...audio, metroVolume })} />
      </div>
      <div className="editor-settings-row">
        <span>{t('blockBoundaryUnits')}</span>
        <div className="segmented" role="group" aria-label={t('boundaryEditMode')}>
          {MODES.map((mode) => (
            <button
              key={mode}
              type="button"
              className="compact"
              aria-pressed={playback.blockEditMode === mode}
              onClick={() => setPlayback({ blockEditMode: mode })}
            >
              {t(mode)}
            </button>
          ))}
        </div>
      </div>
      <div className="editor-settings-row">
        <label className="switch-row">
          <input
            type="checkbox"
            role="switch"
            checked={playback.snapToBeats}
            onChange={(event) => setPlayback({ snapToBeats: event.target.checked })}
          />
          <span>{t('snap')}</span>
        </label>
        <HelpHint title={t('snap')} content={t('snapHint')} />
      </div>
      <div className="editor-settings-row">
        <label className="switch-row">
          <input
            type="checkbox"
            role="switch"
            checked={playback.returnToStart}
            onChange={(event) => setPlayback({ returnToStart: event.target.checked })}
          />
          <span>{returnLabel}</span>
        </label>
      </div>
    </Dialog>
  );
}
