import type { ReactNode } from 'react';
import { AppIcon } from '../../../components/ui/AppIcon';
import { Menu } from '../../../components/ui/Menu';
import { DragGrip, SortableList, rowKeys, useSortableRow } from '../../../components/ui/SortableList';
import { useI18n } from '../../../i18n/useI18n';
import { getOwn, type Project, type Setlist, type Track } from '../../../project';
import { trackBpmText, trackSignature } from '../../editor';

interface RowProps {
  rowKey: string;
  track: Track;
  position: number;
  active: boolean;
  locked: boolean;
  onOpen: () => void;
  onRemoveFromSet: () => void;
  onDeleteForever: () => void;
}

function TrackRow({ rowKey, track, position, active, locked, onOpen, onRemoveFromSet, onDeleteForever }: RowProps) {
  const { t } = useI18n();
  const row = useSortableRow(rowKey);
  const summary = track.metadata?.summary?.trim();
  const classes = ['track-row', active ? 'is-active' : '', row.dragging ? 'is-dragging' : ''].filter(Boolean).join(' ');
  return (
    <li ref={row.ref} style={row.style} className={classes}>
      <DragGrip row={row} label={`${t('reorderTrack')}: ${track.title}`} title={t('reorderTrack')} />
      <button type="button" className="track-row-open" onClick={onOpen} aria-current={active ? 'true' : undefined}>
        <span className="track-row-number mono">{position}</span>
        <span className="track-row-main">
          <span className="track-row-title" title={track.title}>
            {track.title}
          </span>
          {summary ? (
            <span className="track-row-summary" title={summary}>
              {summary}
            </span>
          ) : null}
          <span className="track-row-meta mono">
            {trackBpmText(track)} BPM · {trackSignature(track)}
          </span>
        </span>
      </button>
      <Menu
        className="track-row-more"
        buttonClassName="compact track-row-more-key"
        label={t('removeFromSet')}
        title={t('removeFromSet')}
        items={[
          { label: t('removeFromSetOnly'), onSelect: onRemoveFromSet },
          { label: t('deleteForever'), onSelect: onDeleteForever, danger: true, disabled: locked },
        ]}
      >
        <AppIcon name="more" size={18} />
      </Menu>
    </li>
  );
}

interface Props {
  project: Project;
  setlist: Setlist;
  currentTrackId: string | null;
  locked: Set<string>;
  /** The set list's mode bar, placed between the count and the songs. */
  modeBar?: ReactNode;
  onNewTrack: () => void;
  onChooseExisting: () => void;
  onOpenTrack: (id: string) => void;
  onMoveTrack: (draggedId: string, targetId: string) => void;
  onRemoveFromSet: (id: string) => void;
  onDeleteTrack: (id: string) => void;
}

export function SongColumn({ project, setlist, currentTrackId, locked, modeBar, ...on }: Props) {
  const { t, plural } = useI18n();
  const tracks = setlist.trackIds.map((id) => getOwn(project.tracks, id)).filter((track): track is Track => !!track);
  const keys = rowKeys(tracks.map((track) => track.id));
  const outside = Object.keys(project.tracks).some((id) => !setlist.trackIds.includes(id));
  const venueDate = [setlist.venue, setlist.date].filter(Boolean).join(' — ');
  const addItems = [{ label: t('newTrack'), onSelect: on.onNewTrack }];
  if (outside) addItems.push({ label: `${t('chooseExistingTrack')}…`, onSelect: on.onChooseExisting });
  return (
    <section className="app-songs rack-panel" aria-label={setlist.name}>
      <div className="app-songs-head">
        {venueDate ? <div className="app-songs-venue">{venueDate}</div> : null}
        <h2 className="app-songs-title" title={setlist.name}>
          {setlist.name}
        </h2>
        <Menu className="app-songs-add" items={addItems}>
          {'+ '}
          {t('addTrack')}
        </Menu>
        <div className="app-songs-count">{plural(tracks.length, 'track')}</div>
      </div>
      {modeBar}
      <SortableList
        keys={keys}
        nameOf={(key) => tracks[keys.indexOf(key)]?.title ?? ''}
        onMove={(from, to) => on.onMoveTrack(tracks[from].id, tracks[to].id)}
      >
        <ol className="track-list">
          {tracks.map((track, index) => (
            <TrackRow
              key={keys[index]}
              rowKey={keys[index]}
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
      </SortableList>
    </section>
  );
}
