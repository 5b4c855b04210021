import { useState } from 'react';
import { HelpHint } from '../../../components/ui/HelpHint';
import { useI18n } from '../../../i18n/useI18n';
import { isDesktopShell, openFileDialog } from '../../../lib/core';
import type { Project } from '../../../project';
import { BackupFilePanel, type BackupOperations } from '../../backup';
import { CloudPanel } from '../../cloud';

export interface DataTabProps {
  backup: BackupOperations;
  audioFolder: string;
  /** Prepares the chosen folder as the media library; rejects with the reason it could not. */
  onSetAudioFolder?: (folder: string) => Promise<void>;
  /** Replaces the project from the cloud; answers it as migrated. Without it there is no cloud panel. */
  onRepertoireChanged?: (project: Project) => Project;
  /** Files were downloaded into the library folder. */
  onLibraryChanged?: () => void;
}

/** The folder row's choice: asks for a folder and prepares it; the chosen folder, or undefined. */
function useChooseFolder(onSetAudioFolder: DataTabProps['onSetAudioFolder']) {
  const { t } = useI18n();
  return async (): Promise<string | undefined> => {
    let picked: string | string[] | null;
    try {
      picked = await openFileDialog({ directory: true, recursive: true, title: t('audioFolder') });
    } catch {
      // A page in a browser has no folder chooser; a key that did nothing would leave the user guessing.
      throw new Error(t('fileDialogUnavailable'));
    }
    const folder = Array.isArray(picked) ? picked[0] : picked;
    if (!folder) return undefined;
    await onSetAudioFolder?.(folder);
    return folder;
  };
}

const TEXT = {
  ru: { title: 'Данные' },
  en: { title: 'Data' },
} as const;

interface FolderRowProps {
  audioFolder: string;
  onSetAudioFolder?: (folder: string) => Promise<void>;
  chooseFolder: () => Promise<string | undefined>;
}

function FolderRow({ audioFolder, onSetAudioFolder, chooseFolder }: FolderRowProps) {
  const { t } = useI18n();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = async (work: () => Promise<unknown>) => {
    setError('');
    setBusy(true);
    try {
      await work();
    } catch (failure) {
      // Folder and project stay as they were.
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setBusy(false);
    }
  };
  const set = (folder: string) => run(async () => onSetAudioFolder?.(folder));
  const choose = () => run(chooseFolder);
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

export function DataTab({ backup, audioFolder, onSetAudioFolder, onRepertoireChanged, onLibraryChanged }: DataTabProps) {
  const { t, lang } = useI18n();
  const chooseFolder = useChooseFolder(onSetAudioFolder);
  return (
    <div className="settings-data">
      <h3>{TEXT[lang].title}</h3>
      <section className="settings-data-hub" aria-label={t('dataHubTitle')}>
        <h4>{t('dataHubTitle')}</h4>
        <FolderRow audioFolder={audioFolder} onSetAudioFolder={onSetAudioFolder} chooseFolder={chooseFolder} />
        {onRepertoireChanged ? (
          <CloudPanel
            project={backup.project}
            audioFolder={audioFolder}
            chooseFolder={chooseFolder}
            onRepertoireChanged={onRepertoireChanged}
            onLibraryChanged={onLibraryChanged ?? (() => {})}
          />
        ) : null}
        <BackupFilePanel {...backup} />
      </section>
    </div>
  );
}
