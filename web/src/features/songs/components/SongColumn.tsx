import { useState } from 'react';
import { AppIcon } from '../../../components/ui/AppIcon';
import { useHoverLeaveClose } from '../../../components/ui/hoverLeaveClose';
import { useI18n } from '../../../i18n/useI18n';
import type { Project, Setlist, Track } from '../../../project';
import { trackBpmText, trackSignature } from '../../editor';

interface RowProps {
  track: Track;
  position: number;
  active: boolean;
  locked: boolean;
  onOpen: () => void;
  onRemoveFromSet: () => void;
  onDeleteForever: () => void;
}

function TrackRow({ track, position, active, locked, onOpen, onRemoveFromSet, onDeleteForever }: RowProps) {
  const { t } = useI18n();
  const [menuOpen, setMenuOpen] = useState(false);
  const hover = useHoverLeaveClose(() => setMenuOpen(false));
  const summary = track.metadata?.summary?.trim();
  return (
    <li className={active ? 'track-row is-active' : 'track-row'}>
      <button type="button" className="track-row-open" onClick={onOpen} aria-current={active ? 'true' : undefined}>
        <span className="track-row-number mono">{position}</span>
        <span className="track-row-main">
          <span className="track-row-title">{track.title}</span>
          {summary ? <span className="track-row-summary">{summary}</span> : null}
          <span className="track-row-meta mono">
            {trackBpmText(track)} BPM · {trackSignature(track)}
          </span>
        </span>
      </button>
      <div className="track-row-more" onMouseEnter={hover.onMouseEnter} onMouseLeave={hover.onMouseLeave}>
        <button
          type="button"
          className="compact track-row-more-key"
          title={t('removeFromSet')}
          aria-label={t('removeFromSet')}
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          onClick={() => setMenuOpen(!menuOpen)}
        >
          <AppIcon name="more" size={18} />
        </button>
        {menuOpen ? (
          <div className="popover-menu" role="menu">
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                setMenuOpen(false);
                onRemoveFromSet();
              }}
            >
              {t('removeFromSetOnly')}
            </button>
            <button
              type="button"
              role="menuitem"
              className="danger"
              disabled={locked}
              onClick={() => {
                setMenuOpen(false);
                onDeleteForever();
              }}
            >
              {t('deleteForever')}
            </button>
          </div>
        ) : null}
      </div>
    </li>
  );
}

interface Props {
  project: Project;
  setlist: Setlist;
  currentTrackId: string | null;
  locked: Set<string>;
  onNewTrack: () => void;
  onChooseExisting: () => void;
  onOpenTrack: (id: string) => void;
  onRemoveFromSet: (id: string) => void;
  onDeleteTrack: (id: string) => void;
}

export function SongColumn({ project, setlist, currentTrackId, locked, ...on }: Props) {
  const { t, plural } = useI18n();
  const [addOpen, setAddOpen] = useState(false);
  const hover = useHoverLeaveClose(() => setAddOpen(false));
  const tracks = setlist.trackIds.map((id) => project.tracks[id]).filter((track): track is Track => !!track);
  const outside = Object.keys(project.tracks).some((id) => !setlist.trackIds.includes(id));
  const venueDate = [setlist.venue, setlist.date].filter(Boolean).join(' — ');
  return (
    <section className="app-songs rack-panel" aria-label={setlist.name}>
      <div className="app-songs-head">
        {venueDate ? <div className="app-songs-venue">{venueDate}</div> : null}
        <h2 className="app-songs-title" title={setlist.name}>
          {setlist.name}
        </h2>
        <div className="app-songs-add" onMouseEnter={hover.onMouseEnter} onMouseLeave={hover.onMouseLeave}>
          <button type="button" aria-haspopup="menu" aria-expanded={addOpen} onClick={() => setAddOpen(!addOpen)}>
            {'+ '}
            {t('addTrack')}
          </button>
          {addOpen ? (
            <div className="popover-menu" role="menu">
              <button
                type="button"
                role="menuitem"
                onClick={() => {
                  setAddOpen(false);
                  on.onNewTrack();
                }}
              >
                {t('newTrack')}
              </button>
              {outside ? (
                <button
                  type="button"
                  role="menuitem"
                  onClick={() => {
                    setAddOpen(false);
                    on.onChooseExisting();
                  }}
                >
                  {t('chooseExistingTrack')}…
                </button>
              ) : null}
            </div>
          ) : null}
        </div>
        <div className="app-songs-count">{plural(tracks.length, 'track')}</div>
      </div>
      <ol className="track-list">
        {tracks.map((track, index) => (
          <TrackRow
            key={track.id}
            track={track}
            position={index + 1}
            active={track.id === currentTrackId}
            locked={locked.has(track.id)}
            onOpen={() => on.onOpenTrack(track.id)}
            onRemoveFromSet={() => on.onRemoveFromSet(track.id)}
            onDeleteForever={() => on.onDeleteTrack(track.id)}
          />
        ))}
      </ol>
    </section>
  );
}
