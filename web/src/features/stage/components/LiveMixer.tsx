import { AppIcon } from '../../../components/ui/AppIcon';
import { useHoverLeaveClose } from '../../../components/ui/hoverLeaveClose';
import { useI18n } from '../../../i18n/useI18n';
import type { AudioStem, Block, Track } from '../../../project';
import { clampBackingVolume, resolveStemOutput, stemAudibleInBlock } from '../../playback';

interface Props {
  track: Track;
  block: Block | undefined;
  outputs: readonly { id: string; name: string }[];
  open: boolean;
  disabled: boolean;
  onOpen: (open: boolean) => void;
  onBacking: (volume: number) => void;
  onStem: (stemId: string, patch: Partial<Pick<AudioStem, 'enabled' | 'solo'>>) => void;
}

/** The song's stems on stage: the backing level, and mute and solo per stem. */
export function LiveMixer({ track, block, outputs, open, disabled, onOpen, onBacking, onStem }: Props) {
  const { t } = useI18n();
  const hover = useHoverLeaveClose(() => onOpen(false));
  const stems = track.audioStems ?? [];
  const audible = stems.filter((s) => stemAudibleInBlock(s, block, stems)).length;
  const count = `${audible}/${stems.length}`;
  const backing = clampBackingVolume(track.backingVolume);
  const outputName = (stem: AudioStem) => {
    const id = resolveStemOutput(stem, outputs);
    return id === '*' ? t('allOutputs') : (outputs.find((o) => o.id === id)?.name ?? id);
  };
  return (
    <div className="pf-pop-anchor" onMouseEnter={hover.onMouseEnter} onMouseLeave={open ? hover.onMouseLeave : undefined}>
      <button type="button" className="pf-tool" aria-expanded={open} disabled={disabled} onClick={() => onOpen(!open)}>
        <AppIcon name="mixer" />
        <span>
          {t('audioMixer')} {count}
        </span>
      </button>
      {open ? (
        <div className="pf-popover pf-mixer">
          <label className="pf-slider">
            <span>{t('backingVolume')}</span>
            <input
              type="range"
              min={0}
              max={1.5}
              step={0.01}
              value={backing}
              onChange={(e) => onBacking(Number(e.target.value))}
            />
            <span>{Math.round(backing * 100)}%</span>
          </label>
          <p className="pf-pop-title">
            {t('audioTracks')} {count}
          </p>
          {stems.map((stem) => {
            const muted = !!block?.mutedStemIds?.includes(stem.id);
            const classes = [
              'pf-stem',
              stemAudibleInBlock(stem, block, stems) ? 'is-audible' : '',
              stem.solo ? 'is-solo' : '',
              muted ? 'is-block-muted' : '',
            ];
            return (
              <div key={stem.id} className={classes.join(' ').trim()}>
                <span className="pf-stem-name">{stem.name}</span>
                <span className="pf-stem-meta">
                  {Math.round(stem.volume * 100)}% — {outputName(stem)}
                </span>
                <button
                  type="button"
                  aria-pressed={!stem.enabled}
                  title={stem.enabled ? t('muteTrack') : t('enableTrack')}
                  aria-label={`${stem.enabled ? t('muteTrack') : t('enableTrack')}: ${stem.name}`}
                  onClick={() => onStem(stem.id, { enabled: !stem.enabled })}
                >
                  M
                </button>
                <button
                  type="button"
                  aria-pressed={!!stem.solo}
                  title={stem.solo ? t('unsoloTrack') : t('soloTrack')}
                  aria-label={`${stem.solo ? t('unsoloTrack') : t('soloTrack')}: ${stem.name}`}
                  onClick={() => onStem(stem.id, { solo: !stem.solo })}
                >
                  S
                </button>
              </div>
            );
          })}
        </div>
      ) : null}
    </div>
  );
}
