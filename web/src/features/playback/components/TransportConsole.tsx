import { AppIcon } from '../../../components/ui/AppIcon';
import { useI18n } from '../../../i18n/useI18n';
import { isFiniteNumber } from '../../../project';
import { shortcutAriaKeys, withShortcutHint, type ShortcutBindings } from '../../shortcuts';
import type { Playback } from '../model/usePlayback';
import { blockIndexAt, formatTransportTime, RATE_MAX, RATE_MIN, RATE_PRESETS } from '../model/transportRules';
import { hasStems } from '../model/stems';

interface Props {
  playback: Playback;
  bindings: ShortcutBindings;
  selectedBlockId: string | null;
}

const OFFSET_LIMIT = 1000;
const OFFSET_STEP = 5;

const TEXT = {
  ru: { transport: 'Транспорт', blocks: 'Блоки', offset: 'Сдвиг минуса' },
  en: { transport: 'Transport', blocks: 'Blocks', offset: 'Backing offset' },
} as const;

/** The editor's transport: play, jumps, block repeat, the click, time, speed and the backing's shift. */
export function TransportConsole({ playback, bindings, selectedBlockId }: Props) {
  const { t, lang } = useI18n();
  const { native, track, timing, transport, transportState, audio, locked, blockRepeatOffered } = playback;
  if (!track || !timing) return null;
  const text = TEXT[lang];
  const { playing, loopRange, metronomeOn, position, rateApplying } = transportState;
  const hint = (label: string, combination: string | null) => withShortcutHint(label, combination, lang);
  const keys = (combination: string | null) => (combination ? shortcutAriaKeys(combination) : undefined);
  const playLabel = playing ? t('pause') : t('auditionClick');
  const rate = isFiniteNumber(track.playbackRate) ? track.playbackRate : 1;
  const offset = track.offsetMs ?? 0;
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

      <div className="transport-row">
        <div className="transport-rate" role="group" aria-label={t('rehearsalSpeed')}>
          <span className="transport-rate-value">{rateApplying ? t('processingAudio') : `${Math.round(rate * 100)}%`}</span>
          <button type="button" disabled={locked || rate <= RATE_MIN} onClick={() => playback.setRate(rate - 0.05)}>
            −5
          </button>
          {RATE_PRESETS.map((preset) => (
            <button
              key={preset}
              type="button"
              aria-pressed={Math.abs(rate - preset) < 0.001}
              disabled={locked}
              onClick={() => playback.setRate(preset)}
            >
              {`${Math.round(preset * 100)}%`}
            </button>
          ))}
          <button type="button" disabled={locked || rate >= RATE_MAX} onClick={() => playback.setRate(rate + 0.05)}>
            +5
          </button>
        </div>
        {hasStems(track) ? (
          <div className="transport-offset" role="group" aria-label={text.offset}>
            <button type="button" disabled={locked} onClick={() => playback.setOffset(offset - 10)}>
              −10
            </button>
            <input
              type="range"
              aria-label={text.offset}
              title={t('dblToReset')}
              min={-OFFSET_LIMIT}
              max={OFFSET_LIMIT}
              step={OFFSET_STEP}
              value={offset}
              disabled={locked}
              onChange={(event) => playback.setOffset(Number(event.target.value))}
              onDoubleClick={() => playback.setOffset(0)}
            />
            <button type="button" disabled={locked} onClick={() => playback.setOffset(offset + 10)}>
              +10
            </button>
            <span className="mono">{`${offset} ${t('millisecondsShort')}`}</span>
          </div>
        ) : null}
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
