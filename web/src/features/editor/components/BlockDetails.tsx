import { useState, type Dispatch, type SetStateAction } from 'react';
import { Menu, type MenuItem } from '../../../components/ui/Menu';
import { useI18n } from '../../../i18n/useI18n';
import {
  addBlockMod,
  availableModsForBlock,
  blockFollowsTrack,
  commitBlockName,
  duplicateBlock,
  removeBlockMod,
  resetBlockToTrack,
  setBlockBars,
  setBlockTempo,
  setPresetLead,
  toggleBlockMod,
  toggleBlockStemMute,
  updateBlock,
  type Block,
  type EditOptions,
  type EditorState,
  type Preset,
  type Project,
  type Track,
} from '../../../project';
import { stemAudible } from '../../playback';
import { blockModsForPreset, stemSilenceInBlock } from '../model/blockDetails';
import { EditorPopover } from './EditorPopover';
import { TempoPanel, tempoText } from './TempoPanel';

export interface BlockDetailsProps {
  project: Project;
  /** The song as the set list mode presents it. */
  track: Track;
  block: Block;
  locked: boolean;
  setState: Dispatch<SetStateAction<EditorState>>;
  editOptions: () => EditOptions;
  /** Offered only when every block has a start. */
  onPrecise: (() => void) | null;
  /** Asks first. */
  onDelete: () => void;
  /** Opens the preset picker for the block; none while the picker is not there. */
  onChoosePreset?: () => void;
  /** Opens the library on its modifications. */
  onOpenEffects?: () => void;
  /** The number a preset's destination shows; the stored program until destinations number their own. */
  presetNumber?: (preset: Preset) => number;
}

const TEXT = {
  ru: { menu: 'Действия с блоком', removeMod: 'Убрать модификацию' },
  en: { menu: 'Block actions', removeMod: 'Remove modification' },
} as const;

/** The selected block: name, preset, bars, tempo, preset lead, stems in the block, modifications, lyrics. */
export function BlockDetails(props: BlockDetailsProps) {
  const { project, track, block, locked, setState, editOptions } = props;
  const { t, lang } = useI18n();
  const text = TEXT[lang];
  const [tempoOpen, setTempoOpen] = useState(false);
  const trackId = track.id;
  const blockId = block.id;
  const stems = track.audioStems ?? [];
  const preset = block.presetId === null ? undefined : project.presets.find((p) => p.id === block.presetId);
  const mods = blockModsForPreset(project, block);
  const available = availableModsForBlock(project, block);
  const follows = blockFollowsTrack(track, block);
  const lyrics = block.lyrics ?? '';
  const presetText = preset
    ? `PC${props.presetNumber ? props.presetNumber(preset) : preset.program} ${preset.name}`
    : t('choosePreset');

  const menu: MenuItem[] = [
    ...(props.onPrecise ? [{ label: t('preciseBlock'), onSelect: props.onPrecise }] : []),
    { label: t('copyBlock'), onSelect: () => setState((s) => duplicateBlock(s, trackId, blockId, editOptions())) },
    track.blocks.length > 1
      ? { label: t('deleteBlock'), danger: true, onSelect: props.onDelete }
      : { label: t('onlyBlockCannotDelete'), disabled: true, onSelect: () => undefined },
  ];

  const modMenu: MenuItem[] = [
    ...(available.length > 0
      ? available.map((effect) => ({
          label: `${effect.name || '—'} · CC${effect.cc}`,
          onSelect: () => setState((s) => addBlockMod(s, trackId, blockId, effect.id)),
        }))
      : [{ label: t(preset ? 'noModsForPresetPort' : 'choosePresetForMods'), disabled: true, onSelect: () => undefined }]),
    { label: t('effectsSetup'), disabled: !props.onOpenEffects, onSelect: () => props.onOpenEffects?.() },
  ];

  return (
    <section className="block-details rack-panel" aria-label={`${t('block')}: ${block.name}`}>
      <fieldset className="block-details-body" disabled={locked}>
        <div className="block-details-head">
          <h3>{t('block')}</h3>
          <input
            className="block-name"
            aria-label={t('block')}
            placeholder={t('blockNamePh')}
            value={block.name}
            onChange={(event) => setState((s) => updateBlock(s, trackId, blockId, { name: event.target.value }))}
            onBlur={() => setState((s) => commitBlockName(s, trackId, blockId, editOptions()))}
          />
          {locked ? (
            <button type="button" className="compact" disabled aria-label={text.menu}>
              ⋯
            </button>
          ) : (
            <Menu items={menu} label={text.menu} title={text.menu} buttonClassName="compact">
              ⋯
            </Menu>
          )}
        </div>

        <div className="block-fields">
          <div className="block-field">
            <span>{t('presetPC')}</span>
            <button
              type="button"
              className="compact block-preset"
              title={presetText}
              disabled={!props.onChoosePreset}
              onClick={() => props.onChoosePreset?.()}
            >
              {presetText}
            </button>
          </div>
          {track.hasBacking ? null : (
            <label className="block-field">
              <span>{t('bars')}</span>
              <input
                type="number"
                className="editor-number"
                min={1}
                step={1}
                aria-label={t('bars')}
                value={block.bars}
                onChange={(event) => {
                  if (event.target.value.trim() !== '') setState((s) => setBlockBars(s, trackId, blockId, event.target.value));
                }}
              />
            </label>
          )}
          <div className="block-field">
            <span>{t('blockTempo')}</span>
            <EditorPopover
              open={tempoOpen && !locked}
              onOpenChange={setTempoOpen}
              label={t('blockTempo')}
              keyText={follows ? t('followsTrack') : tempoText(block.bpm, block.sig)}
              keyLabel={`${t('blockTempo')}: ${follows ? t('followsTrack') : tempoText(block.bpm, block.sig)}`}
              keyClassName="block-tempo-key"
            >
              <TempoPanel
                title={t('blockTempo')}
                bpm={block.bpm}
                sig={block.sig}
                onBpm={(bpm) => setState((s) => setBlockTempo(s, trackId, blockId, { bpm }))}
                onSig={(sig) => setState((s) => setBlockTempo(s, trackId, blockId, { sig }))}
              >
                {follows ? null : (
                  <button
                    type="button"
                    className="compact"
                    onClick={() => setState((s) => resetBlockToTrack(s, trackId, blockId))}
                  >
                    {t('resetToTrack')}
                  </button>
                )}
              </TempoPanel>
            </EditorPopover>
          </div>
          {preset ? (
            <label className="block-field">
              <span>{t('blockPresetLead')}</span>
              <input
                type="number"
                className="editor-number"
                min={0}
                max={10}
                step={0.1}
                aria-label={t('blockPresetLead')}
                value={block.presetLeadSec ?? 0}
                onChange={(event) => setState((s) => setPresetLead(s, trackId, blockId, event.target.value))}
              />
              <span>{t('secondsShort')}</span>
            </label>
          ) : null}
        </div>

        {stems.length > 0 ? (
          <details className="block-section">
            <summary>{t('blockStems')}</summary>
            <ul className="block-stems">
              {stems.map((stem) => {
                const silence = stemSilenceInBlock(stem, block, stems);
                return (
                  <li key={stem.id} className={stemAudible(stem, stems) ? undefined : 'is-dimmed'}>
                    <label className="switch-row">
                      <input
                        type="checkbox"
                        role="switch"
                        checked={!(block.mutedStemIds ?? []).includes(stem.id)}
                        onChange={() => setState((s) => toggleBlockStemMute(s, trackId, blockId, stem.id))}
                      />
                      <span>{stem.name}</span>
                    </label>
                    {silence ? <span className="block-stem-note">{t(silence)}</span> : null}
                  </li>
                );
              })}
            </ul>
          </details>
        ) : null}

        <div className="block-mods">
          {mods.map(({ effect, on }) => (
            <span key={effect.id} className={on ? 'block-mod is-on' : 'block-mod'}>
              <button
                type="button"
                className="compact"
                aria-pressed={on}
                aria-label={`${effect.name || '—'}: ${t(on ? 'on2' : 'off2')}`}
                onClick={() => setState((s) => toggleBlockMod(s, trackId, blockId, effect.id))}
              >
                {t(on ? 'on2' : 'off2')}
              </button>
              <span>{effect.name || '—'}</span>
              <span className="mono">{`CC${effect.cc}`}</span>
              <button
                type="button"
                className="compact"
                aria-label={`${text.removeMod}: ${effect.name || '—'}`}
                title={text.removeMod}
                onClick={() => setState((s) => removeBlockMod(s, trackId, blockId, effect.id))}
              >
                ×
              </button>
            </span>
          ))}
          {locked ? (
            <button type="button" className="compact" disabled>
              {t('addMod')}
            </button>
          ) : (
            <Menu items={modMenu} label={t('addMod')} buttonClassName="compact">
              {t('addMod')}
            </Menu>
          )}
        </div>

        <details className="block-section">
          <summary>
            {t('lyrics')} <span className="block-section-mark">{t(lyrics.trim() !== '' ? 'lyricsPresent' : 'add')}</span>
          </summary>
          <textarea
            rows={4}
            aria-label={t('lyrics')}
            placeholder={t('addLyrics')}
            value={lyrics}
            onChange={(event) => setState((s) => updateBlock(s, trackId, blockId, { lyrics: event.target.value }))}
          />
        </details>
      </fieldset>
    </section>
  );
}
