import { useState } from 'react';
import { Dialog } from '../../../components/ui/Dialog';
import { useI18n } from '../../../i18n/useI18n';
import type { Project, Setlist, Track } from '../../../project';

interface Props {
  project: Project;
  setlist: Setlist;
  onPick: (trackId: string) => void;
  onClose: () => void;
}

export function TrackPicker({ project, setlist, onPick, onClose }: Props) {
  const { t, plural } = useI18n();
  const [query, setQuery] = useState('');
  const needle = query.trim().toLowerCase();
  const candidates = Object.values(project.tracks).filter(
    (track: Track) => !setlist.trackIds.includes(track.id) && track.title.toLowerCase().includes(needle),
  );
  return (
    <Dialog title={t('chooseTrack')} onClose={onClose} className="track-picker">
      <input
        type="search"
        className="track-picker-search"
        placeholder={t('searchTracks')}
        aria-label={t('searchTracks')}
        value={query}
        onChange={(event) => setQuery(event.target.value)}
      />
      {candidates.length === 0 ? (
        <p className="track-picker-empty">{t('noTrackFound')}</p>
      ) : (
        <ul className="track-picker-list">
          {candidates.map((track) => (
            <li key={track.id}>
              <button type="button" onClick={() => onPick(track.id)}>
                <span className="track-picker-title">{track.title}</span>
                <span className="track-picker-meta">{plural(track.audioStems?.length ?? 0, 'audioTrack')}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  );
}
