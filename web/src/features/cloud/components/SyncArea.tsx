// The repertoire's sync state and button, the progress box, and the conflict and result dialogs.

import { Dialog } from '../../../components/ui/Dialog';
import { useI18n } from '../../../i18n/useI18n';
import type { CloudProgress } from '../model/audioTransfer';
import type { CloudPanelModel } from '../model/useCloudPanel';

function syncedAtText(syncedAt: string, lang: 'ru' | 'en'): string | null {
  const time = new Date(syncedAt);
  if (Number.isNaN(time.getTime())) return null;
  return new Intl.DateTimeFormat(lang === 'en' ? 'en' : 'ru', {
    day: 'numeric',
    month: 'short',
    hour: '2-digit',
    minute: '2-digit',
  }).format(time);
}

export function ProgressBox({ progress }: { progress: CloudProgress }) {
  const { t } = useI18n();
  return (
    <div className="cloud-progress" role="status">
      <span>{progress.message}</span>
      {progress.total !== undefined ? (
        <span className="cloud-progress-files">
          {t('cloudProgressFiles')} {progress.current ?? 0} / {progress.total}
        </span>
      ) : null}
      {progress.percent !== undefined ? (
        <span className="cloud-progress-bar">
          <progress aria-label={t('cloudProgressLabel')} max={100} value={progress.percent} />
          <span>{progress.percent}%</span>
        </span>
      ) : null}
    </div>
  );
}

export function SyncArea({ model }: { model: CloudPanelModel }) {
  const { t, lang } = useI18n();
  const { state, record, changed, sync } = model;
  const when = record ? syncedAtText(record.syncedAt, lang) : null;
  const line = !record
    ? t('cloudNeverSynced')
    : changed
      ? t('cloudLocalChanges')
      : when
        ? `${t('cloudLastSynced')} ${when}`
        : t('cloudUpToDate');
  return (
    <section className="cloud-sync" aria-label={t('cloudProjectSync')}>
      <h5>{t('cloudProjectSync')}</h5>
      <p className={changed ? 'cloud-sync-line is-changed' : 'cloud-sync-line'}>{line}</p>
      <button
        type="button"
        className="primary"
        disabled={state.progress !== null || state.storageBusy}
        onClick={() => void sync.syncRepertoire()}
      >
        {t('cloudSync')}
      </button>
    </section>
  );
}

export function SyncDialogs({ model }: { model: CloudPanelModel }) {
  const { t } = useI18n();
  const { state, sync } = model;
  const { conflict, result, pending, progress } = state;
  if (conflict) {
    const busy = progress !== null;
    return (
      <Dialog
        title={t('cloudConflictTitle')}
        onClose={() => {
          if (!busy) sync.cancelConflict();
        }}
        className="cloud-dialog"
        closeOnScrim={false}
        showClose={false}
        footer={
          <div className="cloud-actions">
            <button type="button" disabled={busy} onClick={sync.cancelConflict}>
              {t('cancel')}
            </button>
          </div>
        }
      >
        <p>{conflict.localBase === null ? t('cloudFirstSyncConflictText') : t('cloudConflictText')}</p>
        <div className="cloud-choices">
          <button type="button" disabled={busy} onClick={() => void sync.useThisComputer()}>
            <strong>{t('cloudUseThisComputer')}</strong>
            <span>{t('cloudUseThisComputerHint')}</span>
          </button>
          <button type="button" disabled={busy} onClick={() => void sync.useCloud()}>
            <strong>{t('cloudUseCloud')}</strong>
            <span>{t('cloudUseCloudHint')}</span>
          </button>
        </div>
        {progress ? <ProgressBox progress={progress} /> : null}
        {state.error ? (
          <p className="cloud-error" role="alert">
            {state.error}
          </p>
        ) : null}
      </Dialog>
    );
  }
  if (!result) return null;
  const text =
    result.pending > 0
      ? t('cloudSyncNeedsFolderText')
      : result.uploaded > 0
        ? t('cloudSyncSuccessText')
        : result.downloaded > 0
          ? t('cloudSyncPulledWithAudioText')
          : result.direction === 'pull'
            ? t('cloudSyncPulledText')
            : result.direction === 'none'
              ? t('cloudSyncCurrentText')
              : t('cloudSyncSuccessText');
  const counts: string[] = [];
  if (result.uploaded > 0 || result.skipped > 0)
    counts.push(`${t('cloudSyncUploaded')} ${result.uploaded} — ${t('cloudSyncUnchanged')} ${result.skipped}`);
  if (result.downloaded > 0) counts.push(`${t('cloudSyncDownloaded')} ${result.downloaded}`);
  if (result.pending > 0) counts.push(`${t('cloudSyncPending')} ${result.pending}`);
  if (result.unavailable > 0) counts.push(`${t('cloudSyncUnavailable')} ${result.unavailable}`);
  return (
    <Dialog
      title={result.pending > 0 || result.unavailable > 0 ? t('cloudRepertoireLoadedTitle') : t('cloudSyncSuccessTitle')}
      onClose={sync.closeResult}
      className="cloud-dialog"
      showClose={false}
      footer={
        <div className="cloud-actions">
          {pending ? (
            <>
              <button type="button" className="primary" onClick={() => void sync.chooseFolderAndDownload()}>
                {t('cloudChooseFolderAndDownload')}
              </button>
              <button type="button" onClick={sync.closeResult}>
                {t('cloudDownloadLater')}
              </button>
            </>
          ) : (
            <button type="button" className="primary" onClick={sync.closeResult}>
              {t('done')}
            </button>
          )}
        </div>
      }
    >
      <p>{text}</p>
      {result.unavailable > 0 ? <p className="cloud-warning">{t('cloudSyncMissingAudioText')}</p> : null}
      {counts.map((line) => (
        <p key={line} className="cloud-count-line">
          {line}
        </p>
      ))}
    </Dialog>
  );
}
