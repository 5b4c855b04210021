import { AppIcon } from '../../../components/ui/AppIcon';
import { useI18n } from '../../../i18n/useI18n';
import { shortcutAriaKeys, withShortcutHint, type ShortcutBindings } from '../../shortcuts';
import type { Playback } from '../model/usePlayback';
import { blockIndexAt, formatTransportTime } from '../model/transportRules';

interface Props {
  playback: Playback;
  bindings: ShortcutBindings;
  selectedBlockId: string | null;
}

const TEXT = {
  ru: { transport: 'Транспорт', blocks: 'Блоки' },
  en: { transport: 'Transport', blocks: 'Blocks' },
} as const;

/** The editor's transport: play, jumps, block repeat, the click and the time. */
export function TransportConsole({ playback, bindings, selectedBlockId }: Props) {
  const { t, lang } = useI18n();
  const { native, track, timing, transport, transportState, audio, blockRepeatOffered } = playback;
  if (!track || !timing) return null;
  const text = TEXT[lang];
  const { playing, loopRange, metronomeOn, position } = transportState;
  const hint = (label: string, combination: string | null) => withShortcutHint(label, combination, lang);
  const keys = (combination: string | null) => (combination ? shortcutAriaKeys(combination) : undefined);
  const playLabel = playing ? t('pause') : t('auditionClick');
  const atBlock = blockIndexAt(timing.starts, position);

  return (
    <section className="transport-console rack-panel" aria-label={text.transport}>
      <div className="transport-row">
        <div className="transport-main" role="group" aria-label={text.transport} data-transport-group="">
          <button
            type="button"
            className="primary transport-play"
            data-transport-play=""
            disabled={!native || !audio.available}
            title={hint(playLabel, bindings.playPause)}
            aria-keyshortcuts={keys(bindings.playPause)}
            onClick={() => transport.togglePlay()}
          >
            <AppIcon name={playing ? 'pause' : 'play'} />
            <span>{playLabel}</span>
          </button>
          <button
            type="button"
            title={hint(t('jumpTrackStart'), bindings.trackStart)}
            aria-keyshortcuts={keys(bindings.trackStart)}
            onClick={() => void transport.jumpTrackStart()}
          >
            {t('jumpTrackStart')}
          </button>
          <button
            type="button"
            title={hint(t('jumpBlockStart'), bindings.blockStart)}
            aria-keyshortcuts={keys(bindings.blockStart)}
            onClick={() => void transport.jumpBlockStart()}
          >
            {t('jumpBlockStart')}
          </button>
          <button
            type="button"
            aria-pressed={!!loopRange}
            disabled={!native || !audio.available || !blockRepeatOffered}
            title={hint(t('repeatBlock'), bindings.blockRepeat)}
            aria-keyshortcuts={keys(bindings.blockRepeat)}
            onClick={() => void transport.toggleBlockRepeat()}
          >
            {t('repeatBlock')}
          </button>
        </div>
        <button
          type="button"
          role="switch"
          aria-checked={metronomeOn}
          className="transport-metro"
          disabled={!native}
          title={hint(t('metro'), bindings.metronome)}
          aria-keyshortcuts={keys(bindings.metronome)}
          onClick={() => void transport.toggleMetronome()}
        >
          <AppIcon name="metronome" />
          <span>{t('metro')}</span>
        </button>
        <output className="transport-time mono" aria-label={t('seekTrack')}>
          {formatTransportTime(position)}
        </output>
      </div>

      <ol className="block-strip" aria-label={text.blocks}>
        {track.blocks.map((block, i) => (
          <li key={block.id}>
            <button
              type="button"
              className={block.id === selectedBlockId ? 'block-strip-tile is-selected' : 'block-strip-tile'}
              aria-current={i === atBlock ? 'step' : undefined}
              onClick={() => void transport.goToBlock(i)}
            >
              {block.name}
            </button>
          </li>
        ))}
      </ol>
    </section>
  );
}
