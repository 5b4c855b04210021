import { AppIcon } from '../../../components/ui/AppIcon';
import { useI18n } from '../../../i18n/useI18n';
import type { AudioNotice } from '../model/songLoader';

interface Props {
  notice: AudioNotice;
  locked: boolean;
  onOpenSong: () => void;
  onRelink: () => void;
  /** Absent while there is no settings view to open. */
  onOpenLibrary?: () => void;
  onClose: () => void;
}

const TEXT = {
  ru: {
    missing: 'Аудиофайл не найден',
    unreadable: 'Не удалось загрузить аудио',
    open: 'Открыть песню',
    relink: 'Найти файл',
    library: 'Медиатека',
  },
  en: {
    missing: 'Audio file not found',
    unreadable: 'Could not load the audio',
    open: 'Open song',
    relink: 'Find file',
    library: 'Media library',
  },
} as const;

/** Missing or unreadable files of a song, with the ways to repair them. */
export function AudioNoticeStrip({ notice, locked, onOpenSong, onRelink, onOpenLibrary, onClose }: Props) {
  const { t, lang } = useI18n();
  const text = TEXT[lang];
  const title = notice.kind === 'mix' ? t('audioMixStartFailed') : notice.kind === 'missing' ? text.missing : text.unreadable;
  return (
    <div className="notice-strip audio-notice" role="alert">
      <AppIcon name="warning" className="notice-strip-mark" size={18} />
      <div className="notice-strip-message">
        <strong className="audio-notice-title">{`${title} — ${notice.trackTitle}`}</strong>
        <div className="audio-notice-files">{notice.files.join(', ')}</div>
        {notice.reason ? <div className="audio-notice-reason">{notice.reason}</div> : null}
      </div>
      <span className="notice-strip-actions">
        {notice.kind === 'mix' ? (
          <button type="button" className="notice-strip-action" onClick={onClose}>
            {t('close')}
          </button>
        ) : (
          <>
            <button type="button" className="notice-strip-action" onClick={onOpenSong}>
              {text.open}
            </button>
            <button type="button" className="notice-strip-action" disabled={locked} onClick={onRelink}>
              {text.relink}
            </button>
            {onOpenLibrary ? (
              <button type="button" className="notice-strip-action" onClick={onOpenLibrary}>
                {text.library}
              </button>
            ) : null}
          </>
        )}
      </span>
    </div>
  );
}
