import { useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { HelpHint } from '../../../components/ui/HelpHint';
import {
  moveA,
  moveB,
  pairTimes,
  percentOf,
  pointerSeconds,
  practiceRange,
  stepByKey,
  type PracticePoints,
} from '../model/practice';
import { formatTenths } from '../model/readouts';
import type { PracticeState } from '../model/usePracticePoints';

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

const DRAG_PX = 4;

type Gesture =
  | { kind: 'select'; x: number; at: number; dragged: boolean; preview: Pick<PracticePoints, 'a' | 'b'> }
  | { kind: 'move'; point: 'a' | 'b'; preview: Pick<PracticePoints, 'a' | 'b'> };

interface Props {
  practice: PracticeState;
  position: number;
  duration: number;
  disabled: boolean;
  connected: boolean;
  onSeek: (seconds: number) => void;
  onLoop: (on: boolean) => void;
  lang: 'ru' | 'en';
}

export function PracticeTimeline({ practice, position, duration, disabled, connected, onSeek, onLoop, lang }: Props) {
  const text = TEXT[lang];
  const lane = useRef<HTMLDivElement>(null);
  const [gesture, setGesture] = useState<Gesture | null>(null);
  const { points } = practice;
  const shown = gesture ? gesture.preview : points;
  const range = practiceRange(shown);
  const active = practice.activeRange !== null;

  const secondsAt = (x: number) => {
    const box = lane.current?.getBoundingClientRect();
    return pointerSeconds(x, box?.left ?? 0, box?.width ?? 0, duration);
  };

  const selectResult = (at: number): Pick<PracticePoints, 'a' | 'b'> => {
    if (points.a === null) return { a: at, b: null };
    if (points.b === null) return pairTimes(points.a, at);
    return points;
  };

  const press = (event: PointerEvent<HTMLElement>, point: 'a' | 'b' | null) => {
    if (event.button !== 0 || disabled || !(duration > 0)) return;
    event.preventDefault();
    event.stopPropagation();
    event.currentTarget.setPointerCapture(event.pointerId);
    const at = secondsAt(event.clientX);
    if (point !== null && points.a !== null && points.b !== null) {
      setGesture({ kind: 'move', point, preview: points });
      return;
    }
    setGesture({ kind: 'select', x: event.clientX, at, dragged: false, preview: selectResult(at) });
  };

  const move = (event: PointerEvent<HTMLElement>) => {
    if (!gesture) return;
    const at = secondsAt(event.clientX);
    if (gesture.kind === 'move') {
      const { a, b } = gesture.preview;
      const preview = gesture.point === 'a' ? { a: moveA(at, b, duration), b } : { a, b: moveB(at, a, duration) };
      setGesture({ ...gesture, preview });
      return;
    }
    const dragged = gesture.dragged || Math.abs(event.clientX - gesture.x) > DRAG_PX;
    setGesture({ ...gesture, dragged, preview: dragged ? pairTimes(gesture.at, at) : selectResult(at) });
  };

  const release = (event: PointerEvent<HTMLElement>) => {
    if (!gesture) return;
    const at = secondsAt(event.clientX);
    setGesture(null);
    if (gesture.kind === 'select' && !gesture.dragged && points.a !== null && points.b !== null) {
      onSeek(at);
      return;
    }
    practice.update(gesture.preview);
  };

  const cancel = () => setGesture(null);

  const surfaceKey = (event: KeyboardEvent<HTMLElement>) => {
    if (disabled) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      event.stopPropagation();
      const { a, b } = points;
      practice.update(a === null || b !== null ? { a: position, b: null } : pairTimes(a, position));
      return;
    }
    const next = stepByKey(event.key, position, duration);
    if (next === null) return;
    event.preventDefault();
    event.stopPropagation();
    onSeek(next);
  };

  const pointKey = (point: 'a' | 'b') => (event: KeyboardEvent<HTMLElement>) => {
    if (disabled) return;
    const value = points[point];
    if (value === null) return;
    const next = stepByKey(event.key, value, duration);
    if (next === null) return;
    event.preventDefault();
    event.stopPropagation();
    practice.update(point === 'a' ? { a: moveA(next, points.b, duration) } : { b: moveB(next, points.a, duration) });
  };

  const handle = (point: 'a' | 'b') => {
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
          onKeyDown={pointKey(point)}
          onPointerDown={(event) => press(event, point === 'a' && shown.b === null ? null : point)}
          onPointerMove={move}
          onPointerUp={release}
          onPointerCancel={cancel}
          onLostPointerCapture={cancel}
        />
      </div>
    );
  };

  return (
    <div className="pf-practice">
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
          disabled={disabled || connected || practice.range === null || gesture !== null}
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
          onPointerDown={(event) => press(event, null)}
          onPointerMove={move}
          onPointerUp={release}
          onPointerCancel={cancel}
          onLostPointerCapture={cancel}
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
