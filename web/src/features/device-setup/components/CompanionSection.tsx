import { useState } from 'react';
import type { AbHostResponse, OpenDialogOptions } from '../../../lib/core';
import type { AudioSettings } from '../../../persistence/storage';
import { useI18n } from '../../../i18n/useI18n';
import { errorText, mixloftErrorText, openChosenExecutable, type MixloftHostClient } from '../../companion';
import { useCompanionOpen } from '../model/useCompanionOpen';
import { TEXT } from './texts';

export interface CompanionSectionProps {
  audio: AudioSettings;
  onAudioChange: (audio: AudioSettings) => void;
  status: AbHostResponse | null;
  launching: boolean;
  companion: MixloftHostClient;
  /** The shell's file chooser; null where the program cannot be chosen. */
  chooseFile: ((options: OpenDialogOptions) => Promise<string | string[] | null>) | null;
}

export function CompanionSection({ audio, onAudioChange, status, launching, companion, chooseFile }: CompanionSectionProps) {
  const { t, lang } = useI18n();
  const text = TEXT[lang];
  const { opening, setOpening, launchError, setLaunchError, open } = useCompanionOpen(companion, status);
  const [path, setPath] = useState(() => companion.readPreferredPath());
  const enabled = audio.mixloftEnabled;

  const choose = async () => {
    if (!chooseFile) return;
    let chosen: string | string[] | null;
    try {
      chosen = await chooseFile({
        multiple: false,
        title: t('selectMixloftExecutable'),
        filters: [{ name: 'Mixloft', extensions: ['exe'] }],
      });
    } catch (error) {
      setLaunchError(errorText(error));
      return;
    }
    const picked = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!picked) return;
    setPath(picked.trim());
    setLaunchError('');
    setOpening(true);
    const failure = await openChosenExecutable(companion, picked, t);
    if (failure !== null) {
      setOpening(false);
      setLaunchError(failure);
    }
  };

  const state = !enabled
    ? t('mixoNotUsed')
    : opening
      ? t('abHostStartingShort')
      : status?.pluginsReady === true
        ? t('mixoConnectedStatus')
        : status?.ready === true
          ? t('mixoPluginMissing')
          : t('mixoUnavailable');
  const statusError =
    enabled && typeof status?.error === 'string' && status.error !== '' ? mixloftErrorText(status.error, t) : '';
  const shownError = launchError || statusError;

  return (
    <details className="dev-mixloft">
      <summary>
        <span className="dev-mixloft-title">Mixloft</span> <span className="dev-status">{state}</span>
      </summary>
      <div className="dev-mixloft-body">
        <div className="dev-keys">
          <button type="button" disabled={opening || launching} onClick={() => void open()}>
            {opening || launching ? t('abHostStartingShort') : t('abHostOpen')}
          </button>
          {chooseFile ? (
            <button type="button" disabled={opening} onClick={() => void choose()}>
              {path ? t('changeMixloftExecutable') : t('selectMixloftExecutable')}
            </button>
          ) : null}
        </div>
        {shownError ? (
          <p className="dev-error" role="alert">
            {t('abHostLaunchError')}: {shownError}
          </p>
        ) : null}
        {enabled && status?.settingsSaveError ? (
          <p className="dev-error">
            {text.settingsNotSaved}: {status.settingsSaveError}
          </p>
        ) : null}
        {enabled && status?.parameterRecoveryRejected ? <p className="dev-error">{text.parametersRejected}</p> : null}
        {enabled && status?.fullStatePending ? <p className="dev-note">{text.fullStatePending}</p> : null}
        {chooseFile ? (
          <div className="dev-executable">
            <span>{t('mixloftExecutable')}</span>
            <code>{path || t('mixloftExecutableMissing')}</code>
            <p className="dev-note">{t('mixloftExecutableHint')}</p>
          </div>
        ) : null}
        <label className="dev-toggle">
          <input
            type="checkbox"
            checked={enabled}
            onChange={(e) =>
              onAudioChange({
                ...audio,
                mixloftEnabled: e.target.checked,
                ...(!e.target.checked && audio.outputMode === 'mixloft' ? { outputMode: 'direct' as const } : {}),
              })
            }
          />
          <span>{t('useMixloft')}</span>
        </label>
        {enabled ? (
          <label className="dev-toggle">
            <input
              type="checkbox"
              checked={audio.preloadPedalboardBanks}
              onChange={(e) => onAudioChange({ ...audio, preloadPedalboardBanks: e.target.checked })}
            />
            <span>{t('preloadPedalboardBanks')}</span>
          </label>
        ) : null}
      </div>
    </details>
  );
}
