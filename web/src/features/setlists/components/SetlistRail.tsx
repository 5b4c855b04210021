import { useEffect, useRef, useState } from 'react';
import { AppIcon } from '../../../components/ui/AppIcon';
import { DragGrip, SortableList, rowKeys, useSortableRow } from '../../../components/ui/SortableList';
import { useI18n } from '../../../i18n/useI18n';
import { getOwn, type Project, type Setlist } from '../../../project';

interface RowProps {
  rowKey: string;
  setlist: Setlist;
  project: Project;
  active: boolean;
  renaming: boolean;
  onOpen: () => void;
  onRename: (name: string) => void;
  onRenameStart: () => void;
  onRenameEnd: () => void;
  onDelete: () => void;
}

function SetlistRow({
  rowKey,
  setlist,
  project,
  active,
  renaming,
  onOpen,
  onRename,
  onRenameStart,
  onRenameEnd,
  onDelete,
}: RowProps) {
  const { t, plural } = useI18n();
  const row = useSortableRow(rowKey);
  const openRef = useRef<HTMLButtonElement>(null);
  // A rename ended from the keyboard hands the focus to the row, not to the page.
  const refocus = useRef(false);
  useEffect(() => {
    if (renaming || !refocus.current) return;
    refocus.current = false;
    openRef.current?.focus();
  }, [renaming]);
  const count = setlist.trackIds.filter((id) => getOwn(project.tracks, id)).length;
  const meta = [plural(count, 'track'), setlist.venue, setlist.date].filter(Boolean).join(' · ');
  const classes = ['setlist-row', active ? 'is-active' : '', row.dragging ? 'is-dragging' : ''].filter(Boolean).join(' ');
  return (
    <li ref={row.ref} style={row.style} className={classes}>
      <div className="setlist-row-main">
        <DragGrip row={row} label={`${t('reorderSetlist')}: ${setlist.name}`} title={t('reorderSetlist')} />
        {renaming ? (
          <RenameField
            name={setlist.name}
            label={t('rename')}
            onDone={(name, byKey) => {
              refocus.current = byKey;
              if (name !== null && name !== setlist.name) onRename(name);
              onRenameEnd();
            }}
          />
        ) : (
          <button
            ref={openRef}
            type="button"
            className="setlist-row-open"
            onClick={onOpen}
            aria-current={active ? 'true' : undefined}
          >
            <span className="setlist-row-name" title={setlist.name}>
              {setlist.name}
            </span>
            <span className="setlist-row-meta">{meta}</span>
          </button>
        )}
      </div>
      {active && !renaming ? (
        <div className="setlist-row-actions">
          <button type="button" className="compact" onClick={onRenameStart} title={t('rename')}>
            <AppIcon name="edit" size={16} />
            <span>{t('rename')}</span>
          </button>
          <button type="button" className="compact danger" onClick={onDelete} title={t('deleteSet')}>
            <AppIcon name="delete" size={16} />
            <span>{t('deleteSet')}</span>
          </button>
        </div>
      ) : null}
    </li>
  );
}

/**
 * The name typed into a set list's row: kept on Enter or leaving the field, dropped on Escape; a
 * name of nothing but blanks is not kept either.
 */
function RenameField({
  name,
  label,
  onDone,
}: {
  name: string;
  label: string;
  onDone: (name: string | null, byKey: boolean) => void;
}) {
  const [draft, setDraft] = useState(name);
  // Removing the field may blur it after Enter or Escape already ended the rename.
  const ended = useRef(false);
  const end = (value: string | null, byKey: boolean) => {
    if (ended.current) return;
    ended.current = true;
    onDone(value !== null && value.trim() !== '' ? value : null, byKey);
  };
  return (
    <input
      className="setlist-row-rename"
      aria-label={label}
      value={draft}
      autoFocus
      onFocus={(event) => event.currentTarget.select()}
      onChange={(event) => setDraft(event.target.value)}
      onBlur={() => end(draft, false)}
      onKeyDown={(event) => {
        if (event.key === 'Enter') end(draft, true);
        else if (event.key === 'Escape') end(null, true);
      }}
    />
  );
}

interface Props {
  project: Project;
  currentSetlistId: string | null;
  renamingSetlistId: string | null;
  onNewSetlist: () => void;
  onOpenSetlist: (id: string) => void;
  onMoveSetlist: (draggedId: string, targetId: string) => void;
  onRenameSetlist: (id: string, name: string) => void;
  onRenamingChange: (id: string | null) => void;
  onDeleteSetlist: (id: string) => void;
}

export function SetlistRail(props: Props) {
  const { t } = useI18n();
  const { project } = props;
  const setlists = project.setlists;
  const keys = rowKeys(setlists.map((s) => s.id));
  return (
    <nav className="app-rail rack-panel" aria-label={t('setlists')}>
      <div className="app-rail-head">
        <h2>{t('setlists')}</h2>
        <button
          type="button"
          className="compact app-rail-add"
          title={t('newSet')}
          aria-label={t('newSet')}
          onClick={props.onNewSetlist}
        >
          <AppIcon name="add" size={18} />
        </button>
      </div>
      <SortableList
        keys={keys}
        nameOf={(key) => setlists[keys.indexOf(key)]?.name ?? ''}
        onMove={(from, to) => props.onMoveSetlist(setlists[from].id, setlists[to].id)}
      >
        <ul className="setlist-list">
          {setlists.map((setlist, index) => (
            <SetlistRow
              key={keys[index]}
              rowKey={keys[index]}
              setlist={setlist}
              project={project}
              active={setlist.id === props.currentSetlistId}
              renaming={setlist.id === props.renamingSetlistId}
              onOpen={() => props.onOpenSetlist(setlist.id)}
              onRename={(name) => props.onRenameSetlist(setlist.id, name)}
              onRenameStart={() => props.onRenamingChange(setlist.id)}
              onRenameEnd={() => props.onRenamingChange(null)}
              onDelete={() => props.onDeleteSetlist(setlist.id)}
            />
          ))}
        </ul>
      </SortableList>
    </nav>
  );
}
