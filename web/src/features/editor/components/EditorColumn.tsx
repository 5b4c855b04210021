import type { ComponentType, ReactNode } from 'react';
import { AppIcon } from '../../../components/ui/AppIcon';
import { useI18n } from '../../../i18n/useI18n';
import type { Track } from '../../../project';
import { trackSignature } from '../model/trackText';

interface Props {
  hasSetlists: boolean;
  track: Track | null;
  locked: boolean;
  onTitleChange: (title: string) => void;
  onLockChange: (locked: boolean) => void;
  onNewSetlist: () => void;
  /** The track editor view, while it is built into the frame. */
  trackEditor: ComponentType<Record<string, never>> | null;
  /** Shown at the end of the sub line (the upload key of a song without audio). */
  sublineExtra?: ReactNode;
  /** The transport under the head. */
  transport?: ReactNode;
  /** The head's popovers, at the end of the sub line so the title keeps its room. */
  headTools?: ReactNode;
  /** The timeline, mixer and ribbon under the transport. */
  timeline?: ReactNode;
}

export function EditorColumn({
  hasSetlists,
  track,
  locked,
  onTitleChange,
  onLockChange,
  onNewSetlist,
  trackEditor,
  sublineExtra,
  transport,
  headTools,
  timeline,
}: Props) {
  const { t, lang, plural } = useI18n();
  const TrackEditor = trackEditor;

  if (!hasSetlists) {
    return (
      <main data-popover-bounds className="app-editor app-editor-empty">
        <h2>{t('emptyWorkspaceTitle')}</h2>
        <p>{t('emptyWorkspaceBody')}</p>
        <button type="button" className="primary" onClick={onNewSetlist}>
          {'+ '}
          {t('newSet')}
        </button>
      </main>
    );
  }

  if (!track) {
    return (
      <main data-popover-bounds className="app-editor app-editor-empty">
        <h2>{t('noTrack')}</h2>
        <p>{t('pickTrack')}</p>
      </main>
    );
  }

  const stems = track.audioStems?.length ?? 0;
  return (
    <main data-popover-bounds className="app-editor">
      <div className="editor-head rack-panel">
        <div className="editor-head-row">
          <input
            className="editor-title"
            aria-label={lang === 'ru' ? 'Название трека' : 'Track title'}
            placeholder={t('untitled')}
            value={track.title}
            readOnly={locked}
            onChange={(event) => onTitleChange(event.target.value)}
          />
          <button
            type="button"
            role="switch"
            aria-checked={locked}
            className={locked ? 'compact editor-lock is-locked' : 'compact editor-lock'}
            aria-label={t('lockTrack')}
            title={t('lockTrack')}
            onClick={() => onLockChange(!locked)}
          >
            <AppIcon name={locked ? 'lock' : 'unlock'} />
          </button>
        </div>
        <div className="editor-subline">
          <span className="mono">{trackSignature(track)}</span>
          {stems > 0 ? <span>{plural(stems, 'audioTrack')}</span> : sublineExtra}
          {headTools}
        </div>
      </div>
      {transport}
      {timeline}
      {TrackEditor ? <TrackEditor /> : null}
    </main>
  );
}
