// The perform view's bottom: the block strip, the practice lane, the progress bar and the
// transport keys with the time left and the next song.

import { useId } from 'react';
import { AppIcon } from '../../../components/ui/AppIcon';
import { formatStageTime, progressPercent } from '../model/readouts';
import { PracticeTimeline } from './PracticeTimeline';
import type { Perform } from './usePerform';

export function PerformBottom({ v }: { v: Perform }) {
  const { t, lang, own, props, practiceOn, scrub, setScrub, practice, player, state, track, member, timing, inBreak } = v;
  const {
    position,
    blockIndex,
    timeLeft,
    warn,
    seekDisabled,
    onLoop,
    bar,
    barDown,
    barKey,
    scrubAt,
    label,
    nextLine,
    hint,
    groupConnected,
  } = v;
  const { tracks } = props;
  const reasonId = useId();
  const waits = member && !state.playing;
  return (
    <>
      <nav className="pf-blocks" data-stage-keys="">
        {track.blocks.map((b, i) => (
          <button
            key={b.id}
            type="button"
            className={i < blockIndex ? 'pf-block-cell is-past' : i === blockIndex ? 'pf-block-cell is-current' : 'pf-block-cell'}
            title={b.name}
            aria-current={i === blockIndex ? 'step' : undefined}
            disabled={inBreak}
            onClick={() => player.seek(timing.starts[i] ?? 0)}
          >
            <span className="pf-block-cell-name">{b.name}</span>
          </button>
        ))}
      </nav>

      <footer className="pf-transport" data-stage-keys="">
        {practiceOn ? (
          <PracticeTimeline
            key={track.id}
            practice={practice}
            position={position}
            duration={timing.total}
            disabled={seekDisabled || member}
            connected={groupConnected}
            onSeek={(s) => player.seek(s)}
            onLoop={onLoop}
            lang={lang}
          />
        ) : null}
        <div
          className="pf-progress"
          ref={bar}
          role="slider"
          tabIndex={seekDisabled ? -1 : 0}
          aria-label={t('seekTrack')}
          aria-valuemin={0}
          aria-valuemax={timing.total}
          aria-valuenow={position}
          aria-valuetext={`${formatStageTime(position)} / ${formatStageTime(timing.total)}`}
          aria-disabled={seekDisabled || undefined}
          onKeyDown={barKey}
          onPointerDown={barDown}
          onPointerMove={(e) => scrub !== null && setScrub(scrubAt(e.clientX))}
          onPointerUp={() => {
            if (scrub !== null) player.seek(scrub);
            setScrub(null);
          }}
          onPointerCancel={() => setScrub(null)}
          onLostPointerCapture={() => setScrub(null)}
        >
          <div className="pf-progress-fill" style={{ width: `${progressPercent(position, timing.total)}%` }} />
        </div>
        <div className="pf-controls">
          <button
            type="button"
            className="pf-step"
            title={hint('controllerTrackPrev', 'previousTrack')}
            disabled={state.index === 0 || member}
            onClick={() => player.previousTrack()}
          >
            <AppIcon name="skip-back" size={28} />
            <span>{t('prevTrack')}</span>
          </button>
          <div className="pf-play-cell">
            <button
              type="button"
              className="pf-play"
              data-transport-play=""
              title={member ? own.fromMaster : hint('shortcutPlayPause', 'playPause')}
              disabled={waits}
              aria-describedby={waits ? reasonId : undefined}
              onClick={() => player.playPause()}
            >
              <AppIcon name={state.playing && !inBreak ? 'pause' : 'play'} size={36} />
              <span>{inBreak ? t('startNow') : state.playing ? t('pause') : t('play')}</span>
            </button>
            {/* A touch screen shows no tooltip: why Play waits stands under it. */}
            {waits ? (
              <span id={reasonId} className="pf-play-reason">
                {own.fromMaster}
              </span>
            ) : null}
          </div>
          <div className="pf-readout">
            <span className={warn ? 'pf-time is-warning' : 'pf-time'}>{formatStageTime(timeLeft)}</span>
            <span className="pf-readout-label" title={label}>
              {label}
            </span>
            <span className="pf-next">{nextLine}</span>
          </div>
          <button
            type="button"
            className="pf-step"
            title={hint('controllerTrackNext', 'nextTrack')}
            disabled={state.index >= tracks.length - 1 || member}
            onClick={() => player.nextTrack()}
          >
            <span>{t('nextTrack')}</span>
            <AppIcon name="skip-forward" size={28} />
          </button>
        </div>
      </footer>
    </>
  );
}
