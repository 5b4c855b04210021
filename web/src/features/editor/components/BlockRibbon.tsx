import { useI18n } from '../../../i18n/useI18n';
import { blockFollowsTrack, type Block, type Project, type Track } from '../../../project';

interface Props {
  project: Project;
  track: Track;
  selectedBlockId: string | null;
  locked: boolean;
  onSelect: (index: number) => void;
  onAdd: () => void;
}

function presetTag(project: Project, block: Block, none: string): string {
  const preset = block.presetId === null ? undefined : project.presets.find((p) => p.id === block.presetId);
  return preset ? `PC${preset.program} — ${preset.name}` : none;
}

/** One tile per block; choosing one selects it and moves the playhead to its start. */
export function BlockRibbon({ project, track, selectedBlockId, locked, onSelect, onAdd }: Props) {
  const { t, lang } = useI18n();
  return (
    <ol className="block-ribbon" aria-label={lang === 'ru' ? 'Блоки' : 'Blocks'}>
      {track.blocks.map((block, i) => {
        const muted = block.mutedStemIds?.length ?? 0;
        const mods = Object.entries(block.overrides)
          .map(([id, on]) => ({ effect: project.effects.find((e) => e.id === id), on }))
          .filter((m) => m.effect);
        return (
          <li key={block.id}>
            <button
              type="button"
              className={block.id === selectedBlockId ? 'block-tile is-selected' : 'block-tile'}
              aria-pressed={block.id === selectedBlockId}
              onClick={() => onSelect(i)}
              onKeyDown={(event) => {
                // A held Enter must not walk the playhead again and again.
                if (event.key === 'Enter' && event.repeat) event.preventDefault();
              }}
            >
              <span className="block-tile-name">{block.name}</span>
              <span className="block-tile-meta">
                {track.hasBacking ? null : <span>{`${block.bars} ${t('barsShort')}`}</span>}
                {blockFollowsTrack(track, block) ? null : <span className="mono">{`♩ ${block.bpm} — ${block.sig[0]}/${block.sig[1]}`}</span>}
                {muted > 0 ? <span title={t('mutedInBlock')}>{`${t('mutedTracksShort')}: ${muted}`}</span> : null}
              </span>
              {mods.length > 0 ? (
                <span className="block-tile-mods">{mods.map((m) => `${m.effect!.name} ${m.on ? 'ON' : 'OFF'}`).join(' · ')}</span>
              ) : null}
              <span className="block-tile-preset">{presetTag(project, block, t('noPreset'))}</span>
            </button>
          </li>
        );
      })}
      <li>
        <button type="button" className="compact block-ribbon-add" title={t('addBlock')} aria-label={t('addBlock')} disabled={locked} onClick={onAdd}>
          +
        </button>
      </li>
    </ol>
  );
}
