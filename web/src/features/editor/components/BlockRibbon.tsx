import { DragGrip, SortableList, rowKeys, useSortableRow } from '../../../components/ui/SortableList';
import { useI18n } from '../../../i18n/useI18n';
import { blockFollowsTrack, type Block, type Project, type Track } from '../../../project';

interface Props {
  project: Project;
  track: Track;
  selectedBlockId: string | null;
  locked: boolean;
  onSelect: (index: number) => void;
  onAdd: () => void;
  onReorder: (draggedId: string, targetId: string) => void;
}

function presetTag(project: Project, block: Block, none: string): string {
  const preset = block.presetId === null ? undefined : project.presets.find((p) => p.id === block.presetId);
  return preset ? `PC${preset.program} — ${preset.name}` : none;
}

interface TileProps {
  rowKey: string;
  project: Project;
  track: Track;
  block: Block;
  selected: boolean;
  locked: boolean;
  onSelect: () => void;
}

function BlockTile({ rowKey, project, track, block, selected, locked, onSelect }: TileProps) {
  const { t, lang } = useI18n();
  const row = useSortableRow(rowKey);
  const muted = block.mutedStemIds?.length ?? 0;
  const mods = Object.entries(block.overrides)
    .map(([id, on]) => ({ effect: project.effects.find((e) => e.id === id), on }))
    .filter((m) => m.effect);
  const reorder = lang === 'ru' ? 'Изменить порядок блока' : 'Reorder block';
  return (
    <li ref={row.ref} style={row.style} className={row.dragging ? 'block-ribbon-item is-dragging' : 'block-ribbon-item'}>
      {locked ? null : <DragGrip row={row} label={`${reorder}: ${block.name}`} title={reorder} />}
      <button
        type="button"
        className={selected ? 'block-tile is-selected' : 'block-tile'}
        aria-pressed={selected}
        onClick={onSelect}
        onKeyDown={(event) => {
          // A held Enter must not walk the playhead again and again.
          if (event.key === 'Enter' && event.repeat) event.preventDefault();
        }}
      >
        <span className="block-tile-name">{block.name}</span>
        <span className="block-tile-meta">
          {track.hasBacking ? null : <span>{`${block.bars} ${t('barsShort')}`}</span>}
          {blockFollowsTrack(track, block) ? null : (
            <span className="mono">{`♩ ${block.bpm} — ${block.sig[0]}/${block.sig[1]}`}</span>
          )}
          {muted > 0 ? <span title={t('mutedInBlock')}>{`${t('mutedTracksShort')}: ${muted}`}</span> : null}
        </span>
        {mods.length > 0 ? (
          <span className="block-tile-mods">{mods.map((m) => `${m.effect!.name} ${m.on ? 'ON' : 'OFF'}`).join(' · ')}</span>
        ) : null}
        <span className="block-tile-preset">{presetTag(project, block, t('noPreset'))}</span>
      </button>
    </li>
  );
}

/** One tile per block; choosing one selects it and moves the playhead to its start. */
export function BlockRibbon({ project, track, selectedBlockId, locked, onSelect, onAdd, onReorder }: Props) {
  const { t, lang } = useI18n();
  const keys = rowKeys(track.blocks.map((b) => b.id));
  return (
    <ol className="block-ribbon" aria-label={lang === 'ru' ? 'Блоки' : 'Blocks'}>
      <SortableList
        keys={keys}
        nameOf={(key) => track.blocks[keys.indexOf(key)]?.name ?? key}
        onMove={(from, to) => onReorder(track.blocks[from].id, track.blocks[to].id)}
      >
        {track.blocks.map((block, i) => (
          <BlockTile
            key={keys[i]}
            rowKey={keys[i]}
            project={project}
            track={track}
            block={block}
            selected={block.id === selectedBlockId}
            locked={locked}
            onSelect={() => onSelect(i)}
          />
        ))}
      </SortableList>
      <li>
        <button
          type="button"
          className="compact block-ribbon-add"
          title={t('addBlock')}
          aria-label={t('addBlock')}
          disabled={locked}
          onClick={onAdd}
        >
          +
        </button>
      </li>
    </ol>
  );
}
