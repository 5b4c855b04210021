import type { KeyboardEvent } from 'react';
import { HelpHint } from '../../../components/ui/HelpHint';
import { percentOf, practiceRange, type PracticeRange } from '../model/practice';
import { formatTenths } from '../model/readouts';
import type { PracticeState } from '../model/usePracticePoints';
import { practiceKeys, usePracticeGesture, type PracticeInput } from './usePracticeGesture';

const TEXT = {
  ru: {
    section: 'Участок ',
    howTitle: 'Как выбрать участок',
    how: 'Выделите участок на полосе или задайте начало и конец двумя нажатиями',
    repeat: 'Повтор участка',
    clear: 'Убрать участок',
    lane: 'Границы участка над шкалой',
    surface: 'Место для границ участка',
    start: 'Начало',
    end: 'Конец',
    startSlider: 'Начало участка',
    endSlider: 'Конец участка',
    group: 'Повтор участка доступен вне группы.',
    saveFailed: 'Не удалось сохранить границы. Они доступны до закрытия экрана.',
  },
  en: {
    section: 'Section ',
    howTitle: 'How to select a section',
    how: 'Click above the timeline and select the start and end of the section to practice',
    repeat: 'Repeat section',
    clear: 'Clear section',
    lane: 'Section boundaries above the timeline',
    surface: 'Position for section boundaries',
    start: 'Start',
    end: 'End',
    startSlider: 'Section start',
    endSlider: 'Section end',
    group: 'Section repeat is available outside a group.',
    saveFailed: 'Could not save boundaries. They remain available while this screen is open.',
  },
} as const;

type Text = (typeof TEXT)[keyof typeof TEXT];

interface Props extends PracticeInput {
  connected: boolean;
  onLoop: (on: boolean) => void;
  lang: 'ru' | 'en';
}

export function PracticeTimeline(props: Props) {
  const { practice, position, duration, disabled, connected, onLoop, lang } = props;
  const text = TEXT[lang];
  const { lane, gesture, shown, pointer } = usePracticeGesture(props);
  const { surfaceKey, pointKey } = practiceKeys(props);
  const range = practiceRange(shown);
  const active = practice.activeRange !== null;

  const handle = (point: 'a' | 'b') => (
    <PracticeHandle
      point={point}
      shown={shown}
      duration={duration}
      disabled={disabled}
      text={text}
      onKeyDown={pointKey(point)}
      // The lone start is not moved but selects the section's end.
      {...pointer(point === 'a' && shown.b === null ? null : point)}
    />
  );

  return (
    <div className="pf-practice">
      <PracticeHead
        practice={practice}
        range={range}
        active={active}
        disabled={disabled}
        connected={connected}
        choosing={gesture !== null}
        onLoop={onLoop}
        text={text}
      />
      <div className="pf-practice-lane" role="group" aria-label={text.lane} ref={lane}>
        {range ? (
          <div
            className={active ? 'pf-practice-range is-active' : 'pf-practice-range'}
            style={{ left: `${percentOf(range.start, duration)}%`, width: `${percentOf(range.end - range.start, duration)}%` }}
          />
        ) : null}
        <div
          className="pf-practice-surface"
          role="slider"
          tabIndex={disabled ? -1 : 0}
          aria-label={text.surface}
          aria-valuemin={0}
          aria-valuemax={duration}
          aria-valuenow={position}
          aria-valuetext={formatTenths(position)}
          aria-disabled={disabled || undefined}
          onKeyDown={surfaceKey}
          {...pointer(null)}
        />
        {handle('a')}
        {handle('b')}
      </div>
      {connected ? <p className="pf-practice-note">{text.group}</p> : null}
      {practice.error ? (
        <p className="pf-practice-note" role="alert">
          {text.saveFailed}
        </p>
      ) : null}
    </div>
  );
}

/** The section's summary, the help, and the repeat and clear keys. */
function PracticeHead(p: {
  practice: PracticeState;
  range: PracticeRange | null;
  active: boolean;
  disabled: boolean;
  connected: boolean;
  /** A gesture is under way: the section is not settled yet. */
  choosing: boolean;
  onLoop: (on: boolean) => void;
  text: Text;
}) {
  const { practice, range, active, disabled, text, onLoop } = p;
  const { points } = practice;
  return (
    <div className="pf-practice-head">
      {range ? (
        <span className="pf-practice-summary">
          {text.section}
          {formatTenths(range.start)} — {formatTenths(range.end)}
        </span>
      ) : null}
      <HelpHint title={text.howTitle} content={text.how} />
      <button
        type="button"
        className="pf-chip-button"
        aria-pressed={active}
        disabled={disabled || p.connected || practice.range === null || p.choosing}
        onClick={() => onLoop(!active)}
      >
        {text.repeat}
      </button>
      <button
        type="button"
        className="pf-chip-button"
        disabled={disabled || (points.a === null && points.b === null)}
        onClick={() => {
          onLoop(false);
          practice.update({ a: null, b: null });
        }}
      >
        {text.clear}
      </button>
    </div>
  );
}

/** A boundary's grip, with its time above it; nothing while the boundary is not set. */
function PracticeHandle({
  point,
  shown,
  duration,
  disabled,
  text,
  ...handlers
}: {
  point: 'a' | 'b';
  shown: { a: number | null; b: number | null };
  duration: number;
  disabled: boolean;
  text: Text;
  onKeyDown: (event: KeyboardEvent<HTMLElement>) => void;
} & ReturnType<ReturnType<typeof usePracticeGesture>['pointer']>) {
  const value = shown[point];
  if (value === null) return null;
  const label = `${point === 'a' ? text.start : text.end} ${formatTenths(value)}`;
  const min = point === 'b' ? (shown.a ?? 0) + 0.1 : 0;
  const max = point === 'a' && shown.b !== null ? shown.b - 0.1 : duration;
  return (
    <div className={`pf-practice-handle pf-practice-${point}`} style={{ left: `${percentOf(value, duration)}%` }}>
      <span className="pf-practice-label">{label}</span>
      <span
        className="pf-practice-grip"
        role="slider"
        tabIndex={disabled ? -1 : 0}
        aria-label={point === 'a' ? text.startSlider : text.endSlider}
        aria-valuemin={Number(min.toFixed(1))}
        aria-valuemax={Number(max.toFixed(1))}
        aria-valuenow={value}
        aria-valuetext={label}
        aria-disabled={disabled || undefined}
        {...handlers}
      />
    </div>
  );
}
