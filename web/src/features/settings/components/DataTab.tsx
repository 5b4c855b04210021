import { useState } from 'react';
import { HelpHint } from '../../../components/ui/HelpHint';
import { useI18n } from '../../../i18n/useI18n';
import { isDesktopShell, openFileDialog } from '../../../lib/core';
import { BackupFilePanel, type BackupOperations } from '../../backup';

export interface DataTabProps {
  backup: BackupOperations;
  audioFolder: string;
  /** Prepares the chosen folder as the media library; rejects with the reason it could not. */
  onSetAudioFolder?: (folder: string) => Promise<void>;
}

const TEXT = {
  ru: { title: 'Данные' },
  en: { title: 'Data' },
} as const;

function FolderRow({ audioFolder, onSetAudioFolder }: Omit<DataTabProps, 'backup'>) {
  const { t } = useI18n();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const set = async (folder: string) => {
    if (!onSetAudioFolder) return;
    setError('');
    setBusy(true);
    try {
      await onSetAudioFolder(folder);
    } catch (failure) {
      // Folder and project stay as they were.
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setBusy(false);
    }
  };
  const choose = async () => {
    let picked: string | string[] | null;
    try {
      picked = await openFileDialog({ directory: true, recursive: true, title: t('audioFolder') });
    } catch {
      // A page in a browser has no folder chooser; a key that did nothing would leave the user guessing.
      setError(t('fileDialogUnavailable'));
      return;
    }
    const folder = Array.isArray(picked) ? picked[0] : picked;
    if (folder) await set(folder);
  };
  return (
    <div className="settings-folder-row">
      <span className="settings-folder-label">
        {t('audioFolder')}
        <HelpHint title={t('audioFolder')} content={t('audioFolderHubNote')} />
      </span>
      <span className="settings-folder-path" title={audioFolder || undefined}>
        {audioFolder || t('notSet')}
      </span>
      {onSetAudioFolder && isDesktopShell ? (
        <>
          <button type="button" disabled={busy} onClick={() => void choose()}>
            {t('choose')}
          </button>
          {audioFolder ? (
            <button
              type="button"
              disabled={busy}
              aria-label={t('audioFolderClear')}
              title={t('audioFolderClear')}
              onClick={() => void set('')}
            >
              {t('audioFolderClear')}
            </button>
          ) : null}
        </>
      ) : null}
      {error ? (
        <p className="settings-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}

export function DataTab({ backup, audioFolder, onSetAudioFolder }: DataTabProps) {
  const { t, lang } = useI18n();
  return (
    <div className="settings-data">
      <h3>{TEXT[lang].title}</h3>
      <section className="settings-data-hub" aria-label={t('dataHubTitle')}>
        <h4>{t('dataHubTitle')}</h4>
        <FolderRow audioFolder={audioFolder} onSetAudioFolder={onSetAudioFolder} />
        <BackupFilePanel {...backup} />
      </section>
    </div>
  );
}
