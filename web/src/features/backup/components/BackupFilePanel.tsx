import { useState } from 'react';
import { DialogNotice } from '../../../components/ui/DialogNotice';
import { HelpHint } from '../../../components/ui/HelpHint';
import { useI18n } from '../../../i18n/useI18n';
import {
  ALL_BACKUP_SECTIONS,
  BACKUP_SECTIONS,
  currentSectionCounts,
  type BackupSection,
  type BackupSections,
  type ParsedBackup,
} from '../../../project';
import type { BackupOperations } from '../model/useBackupOperations';

const SECTION_LABELS: Record<BackupSection, string> = {
  songs: 'partSongs',
  presets: 'partPresets',
  mods: 'partMods',
  pad: 'partPad',
};

type Busy = 'export' | 'pick' | 'apply' | null;
type Notice = { tone: 'ok' | 'error'; text: string } | null;

function failureText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function createdText(createdAt: string | null, lang: 'ru' | 'en'): string | null {
  if (createdAt === null) return null;
  const time = new Date(createdAt);
  if (Number.isNaN(time.getTime())) return null;
  return new Intl.DateTimeFormat(lang === 'ru' ? 'ru-RU' : 'en-US', { dateStyle: 'medium', timeStyle: 'short' }).format(time);
}

/** Saving chosen sections of the project to a file, and restoring chosen sections from one. */
export function BackupFilePanel({ project, onExport, onPickImport, onApplyImport }: BackupOperations) {
  const { t, lang } = useI18n();
  const [selection, setSelection] = useState<BackupSections>({ ...ALL_BACKUP_SECTIONS });
  const [file, setFile] = useState<ParsedBackup | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [notice, setNotice] = useState<Notice>(null);

  const available: BackupSections = file ? file.available : ALL_BACKUP_SECTIONS;
  const chosen = BACKUP_SECTIONS.filter((s) => selection[s] && available[s]).length;
  const counts = file ? file.counts : currentSectionCounts(project);

  const run = async (action: Exclude<Busy, null>, work: () => Promise<void>) => {
    setBusy(action);
    setNotice(null);
    try {
      await work();
    } catch (error) {
      setNotice({ tone: 'error', text: failureText(error) });
    } finally {
      setBusy(null);
    }
  };

  const exportFile = () =>
    run('export', async () => {
      const path = await onExport(selection);
      if (path !== null) setNotice({ tone: 'ok', text: t('backupCreated') });
    });

  const pickFile = () =>
    run('pick', async () => {
      const picked = await onPickImport();
      if (!picked) return;
      setFile(picked);
      setSelection({ ...picked.available });
    });

  const applyFile = () =>
    run('apply', async () => {
      if (!file) return;
      await onApplyImport(file, selection);
      setFile(null);
      setSelection({ ...ALL_BACKUP_SECTIONS });
      setNotice({ tone: 'ok', text: t('backupRestored') });
    });

  const toggle = (section: BackupSection) => {
    if (busy) return;
    setNotice(null);
    setSelection((s) => ({ ...s, [section]: !s[section] }));
  };

  const heading = file ? t('whatToRestore') : t('whatToInclude');
  const created = file ? createdText(file.createdAt, lang) : null;

  return (
    <div className="backup-panel">
      <div className="backup-panel-head">
        <h3>{heading}</h3>
        <HelpHint
          title={heading}
          content={
            <>
              <p>
                {t('backupPortable')}
                {t('backupPortableHint')}
              </p>
              {file ? <p>{t('backupReplaceWarning')}</p> : null}
            </>
          }
        />
      </div>
      <div className="backup-sections">
        {BACKUP_SECTIONS.map((section) => (
          <label key={section} className={available[section] ? 'backup-section' : 'backup-section is-missing'}>
            <input
              type="checkbox"
              checked={selection[section] && available[section]}
              disabled={!available[section] || busy !== null}
              onChange={() => toggle(section)}
            />
            <span>{t(SECTION_LABELS[section])}</span> <span className="backup-section-count mono">({counts[section]})</span>
          </label>
        ))}
      </div>
      {file ? (
        <div className="backup-file">
          <div className="backup-file-name" title={file.fileName}>
            {file.fileName}
          </div>
          <div className="backup-file-meta">{created ?? (file.legacy ? t('backupLegacyFile') : t('backupFileReady'))}</div>
        </div>
      ) : null}
      <div className="backup-actions">
        <button
          type="button"
          className={file ? undefined : 'primary'}
          disabled={chosen === 0 || busy !== null || file !== null}
          onClick={() => void exportFile()}
        >
          {busy === 'export' ? t('backupWorking') : t('exportBtn')}
        </button>
        {file ? (
          <>
            <button
              type="button"
              disabled={busy !== null}
              onClick={() => {
                setFile(null);
                setNotice(null);
              }}
            >
              {t('cancel')}
            </button>
            <button type="button" className="primary" disabled={chosen === 0 || busy !== null} onClick={() => void applyFile()}>
              {busy === 'apply' ? t('backupWorking') : t('backupApply')}
            </button>
          </>
        ) : (
          <button type="button" disabled={busy !== null} onClick={() => void pickFile()}>
            {busy === 'pick' ? t('backupReading') : t('importBtn')}
          </button>
        )}
      </div>
      {notice ? <DialogNotice tone={notice.tone}>{notice.text}</DialogNotice> : null}
    </div>
  );
}
