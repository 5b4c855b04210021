import { useEffect, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import { useConfirmation } from '../../../components/ui/ConfirmationProvider';
import { Menu, type MenuItem } from '../../../components/ui/Menu';
import { useI18n } from '../../../i18n/useI18n';
import {
  clamp,
  confirmationFor,
  currentTrack,
  isFiniteNumber,
  isTrackLocked,
  setBreakAfter,
  setTrackMeter,
  setTrackMetadata,
  setTrackTempo,
  SUMMARY_MAX_LENGTH,
  trackDefaultBpm,
  trackDefaultSig,
  updateTrack,
  type EditorState,
  type Track,
} from '../../../project';
import { RATE_MAX, RATE_MIN, RATE_PRESETS, type Playback } from '../../playback';
import { msToUnit, snapQuarter, unitToMs, type OffsetUnit, type Signature } from '../model/timeline';
import { EditorPopover, HEAD_POPOVER_CLOSE_MS } from './EditorPopover';
import { OffsetUnitSwitch } from './OffsetUnitSwitch';
import { TempoPanel, tempoText } from './TempoPanel';

type HeadPopover = 'tempo' | 'notes' | 'speed' | 'break' | 'offset';

const CLICKS = Array.from({ length: 16 }, (_v, i) => i + 1);
const BREAK_MAX = 600;
const BACKING_SLIDER_MS = 1000;

const TEXT = {
  ru: { menu: 'Действия с треком' },
  en: { menu: 'Track actions' },
} as const;

/** Count-in clicks as the stage player counts them: stored, else the first bar's beats. */
function countInClicks(track: Track): number {
  if (isFiniteNumber(track.precountClicks)) return clamp(Math.round(track.precountClicks), 1, 16);
  return clamp(track.blocks[0]?.sig[0] ?? track.defaultSig?.[0] ?? 4, 1, 16);
}

/** The backing offset in a unit: milliseconds as stored, beats and bars snapped to a quarter. */
export function backingOffsetText(ms: number, unit: OffsetUnit, bpm: number, sig: Signature, words: Record<OffsetUnit, string>) {
  if (unit === 'ms') return `${ms} ${words.ms}`;
  return `${Number(snapQuarter(msToUnit(ms, unit, bpm, sig)).toFixed(3))} ${words[unit]}`;
}

interface Props {
  /** The song is the stored current one (the set list mode does not change its head). */
  state: EditorState;
  playback: Playback;
  setState: Dispatch<SetStateAction<EditorState>>;
  /** Asks first. */
  onDeleteTrack: (trackId: string) => void;
}

/** The head's popovers and menu: tempo, notes, speed, break, backing offset and the song's actions. */
export function TrackHead({ state, playback, setState, onDeleteTrack }: Props) {
  const track = currentTrack(state);
  if (!track) return null;
  return (
    <HeadTools
      track={track}
      locked={isTrackLocked(state, track.id)}
      state={state}
      playback={playback}
      setState={setState}
      onDeleteTrack={onDeleteTrack}
    />
  );
}

function HeadTools({ track, locked, state, playback, setState, onDeleteTrack }: Props & { track: Track; locked: boolean }) {
  const { t, lang } = useI18n();
  const confirm = useConfirmation();
  const text = TEXT[lang];
  const [open, setOpen] = useState<HeadPopover | null>(null);
  const [offsetUnit, setOffsetUnit] = useState<OffsetUnit>('ms');
  const fileInput = useRef<HTMLInputElement>(null);
  const id = track.id;
  const bpm = trackDefaultBpm(track);
  const sig = trackDefaultSig(track);
  const hasStems = (track.audioStems?.length ?? 0) > 0;
  const rate = isFiniteNumber(track.playbackRate) ? track.playbackRate : 1;
  const breakSec = isFiniteNumber(track.breakAfterSec) ? track.breakAfterSec : 0;
  const offset = track.offsetMs ?? 0;
  const summary = track.metadata?.summary ?? '';
  const notes = track.metadata?.notes ?? '';
  const words = { ms: t('millisecondsShort'), beats: t('beatOffsetUnit'), bars: t('barOffsetUnit') };

  // A locked song or another song closes whatever was open.
  useEffect(() => setOpen(null), [id, locked]);

  const popover = (name: HeadPopover) => ({
    open: open === name,
    onOpenChange: (on: boolean) => setOpen((current) => (on ? name : current === name ? null : current)),
    disabled: locked,
  });

  const removeAudio = async () => {
    const request = confirmationFor(state, { kind: 'removeAllAudio', trackId: id });
    if (!request) return;
    const yes = await confirm({
      title: t(request.title),
      name: request.name,
      description: request.description ? t(request.description) : undefined,
    });
    if (yes) await playback.removeAudio(id);
  };

  const attach = (replace: boolean) => {
    if (playback.native) void playback.attachAudioFiles(replace);
    else fileInput.current?.click();
  };

  // A served page has no file dialog: nothing there picks files.
  const files = playback.filesOffered;
  const menu: MenuItem[] = hasStems
    ? [
        ...(files ? [{ label: t('replaceAudio'), title: t('replaceAudioHint'), onSelect: () => attach(true) }] : []),
        ...(files && playback.native ? [{ label: t('addAudioTrack'), onSelect: () => attach(false) }] : []),
        { label: t('removeAudio'), danger: true, onSelect: () => void removeAudio() },
      ]
    : files
      ? [{ label: t('attachAudio'), title: t('multiAudioHint'), onSelect: () => attach(true) }]
      : [];
  menu.push({ label: t('deleteTrack'), danger: true, onSelect: () => onDeleteTrack(id) });

  const setOffset = (ms: number) => playback.setOffset(Math.round(ms));
  const offsetStep = (by: number) => setOffset(unitToMs(msToUnit(offset, offsetUnit, bpm, sig) + by, offsetUnit, bpm, sig));

  return (
    <div className="editor-head-tools">
      <EditorPopover {...popover('tempo')} label={t('trackTempo')} keyText={tempoText(bpm, sig)} keyClassName="editor-tempo-key">
        <TempoPanel
          title={t('trackTempo')}
          bpm={bpm}
          sig={sig}
          onBpm={(value) => setState((s) => setTrackTempo(s, id, value))}
          onSig={(value) => setState((s) => setTrackMeter(s, id, value))}
        >
          <div className="editor-popover-row">
            <label className="switch-row">
              <input
                type="checkbox"
                role="switch"
                checked={!!track.precount}
                onChange={(event) => setState((s) => updateTrack(s, id, { precount: event.target.checked }))}
              />
              <span>{t('precount')}</span>
            </label>
            <select
              aria-label={t('precountClicks')}
              value={countInClicks(track)}
              disabled={!track.precount}
              onChange={(event) => setState((s) => updateTrack(s, id, { precountClicks: Number(event.target.value) }))}
            >
              {CLICKS.map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
          </div>
        </TempoPanel>
      </EditorPopover>

      <EditorPopover
        {...popover('notes')}
        label={t('trackMetadata')}
        keyText={summary.trim() !== '' || notes.trim() !== '' ? t('trackNotes') : t('trackInfo')}
      >
        <h3>{t('trackMetadata')}</h3>
        <label className="editor-field">
          <span>{t('trackSummary')}</span>
          <input
            value={summary}
            maxLength={SUMMARY_MAX_LENGTH}
            placeholder={t('trackSummaryPh')}
            onChange={(event) => setState((s) => setTrackMetadata(s, id, { summary: event.target.value }))}
          />
        </label>
        <textarea
          rows={3}
          aria-label={t('trackMetadata')}
          value={notes}
          placeholder={t('trackNotesPh')}
          onChange={(event) => setState((s) => setTrackMetadata(s, id, { notes: event.target.value }))}
        />
      </EditorPopover>

      <EditorPopover {...popover('speed')} label={t('rehearsalSpeed')} keyText={`${Math.round(rate * 100)}%`}>
        <h3>{t('rehearsalSpeed')}</h3>
        <div className="editor-popover-row">
          {RATE_PRESETS.map((preset) => (
            <button
              key={preset}
              type="button"
              className="compact"
              aria-pressed={Math.abs(rate - preset) < 0.001}
              onClick={() => playback.setRate(preset)}
            >
              {`${Math.round(preset * 100)}%`}
            </button>
          ))}
        </div>
        <div className="editor-popover-row">
          <button type="button" className="compact" disabled={rate <= RATE_MIN} onClick={() => playback.setRate(rate - 0.05)}>
            −5
          </button>
          <output className="mono editor-popover-value">
            {playback.transportState.rateApplying ? t('processingAudio') : `${Math.round(rate * 100)}%`}
          </output>
          <button type="button" className="compact" disabled={rate >= RATE_MAX} onClick={() => playback.setRate(rate + 0.05)}>
            +5
          </button>
        </div>
      </EditorPopover>

      <EditorPopover {...popover('break')} label={t('trackBreak')} keyText={`${breakSec} ${t('secondsShort')}`}>
        <h3>{t('trackBreak')}</h3>
        <div className="editor-popover-row">
          <button
            type="button"
            className="compact"
            disabled={breakSec <= 0}
            onClick={() => setState((s) => setBreakAfter(s, id, breakSec - 5))}
          >
            −5
          </button>
          <input
            type="number"
            className="editor-number"
            aria-label={t('trackBreak')}
            min={0}
            max={BREAK_MAX}
            step={1}
            value={breakSec}
            onChange={(event) => setState((s) => setBreakAfter(s, id, event.target.value))}
          />
          <button
            type="button"
            className="compact"
            disabled={breakSec >= BREAK_MAX}
            onClick={() => setState((s) => setBreakAfter(s, id, breakSec + 5))}
          >
            +5
          </button>
          <span>{t('secondsShort')}</span>
        </div>
      </EditorPopover>

      {hasStems ? (
        <EditorPopover
          {...popover('offset')}
          label={t('backingOffset')}
          keyText={backingOffsetText(offset, offsetUnit, bpm, sig, words)}
        >
          <h3>{t('backingOffset')}</h3>
          <OffsetUnitSwitch unit={offsetUnit} onChange={setOffsetUnit} />
          {offsetUnit === 'ms' ? <output className="mono">{`${offset} ${words.ms}`}</output> : null}
          {offsetUnit === 'ms' ? (
            <div className="editor-popover-row editor-popover-slider">
              <button type="button" className="compact" onClick={() => setOffset(offset - 10)}>
                −10
              </button>
              <input
                type="range"
                aria-label={t('backingOffset')}
                title={t('dblToReset')}
                min={-BACKING_SLIDER_MS}
                max={BACKING_SLIDER_MS}
                step={5}
                value={offset}
                onChange={(event) => setOffset(Number(event.target.value))}
                onDoubleClick={() => setOffset(0)}
              />
              <button type="button" className="compact" onClick={() => setOffset(offset + 10)}>
                +10
              </button>
            </div>
          ) : (
            <div className="editor-popover-row">
              <button type="button" className="compact" onClick={() => offsetStep(offsetUnit === 'beats' ? -0.25 : -1)}>
                {offsetUnit === 'beats' ? '−¼' : '−1'}
              </button>
              <input
                type="number"
                className="editor-number"
                aria-label={`${t('backingOffset')}, ${words[offsetUnit]}`}
                title={t('dblToReset')}
                min={offsetUnit === 'beats' ? -64 : -16}
                max={offsetUnit === 'beats' ? 64 : 16}
                step={0.25}
                value={Number(
                  (offsetUnit === 'beats'
                    ? msToUnit(offset, 'beats', bpm, sig)
                    : snapQuarter(msToUnit(offset, 'bars', bpm, sig))
                  ).toFixed(3),
                )}
                onChange={(event) => {
                  if (event.target.value.trim() !== '') setOffset(unitToMs(Number(event.target.value), offsetUnit, bpm, sig));
                }}
                onDoubleClick={() => setOffset(0)}
              />
              <button type="button" className="compact" onClick={() => offsetStep(offsetUnit === 'beats' ? 0.25 : 1)}>
                {offsetUnit === 'beats' ? '+¼' : '+1'}
              </button>
            </div>
          )}
        </EditorPopover>
      ) : null}

      {locked ? (
        <button type="button" className="compact" disabled aria-label={text.menu} title={text.menu}>
          ⋯
        </button>
      ) : (
        <div onClickCapture={() => setOpen(null)}>
          <Menu items={menu} label={text.menu} title={text.menu} buttonClassName="compact" hoverCloseMs={HEAD_POPOVER_CLOSE_MS}>
            ⋯
          </Menu>
        </div>
      )}
      {playback.native ? null : (
        <input
          ref={fileInput}
          type="file"
          hidden
          accept="audio/*"
          onChange={(event) => {
            const file = event.target.files?.[0];
            if (file) playback.attachBrowserFile(file);
            event.target.value = '';
          }}
        />
      )}
    </div>
  );
}
