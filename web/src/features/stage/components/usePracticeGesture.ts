// The practice lane's input: a press selects a boundary or the section (a drag selects it at once),
// a grip's drag moves its boundary, and the keys step the position or a boundary. Previews show
// during a gesture; the points change only when it ends.

import { useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { moveA, moveB, pairTimes, pointerSeconds, stepByKey, type PracticePoints } from '../model/practice';
import type { PracticeState } from '../model/usePracticePoints';

const DRAG_PX = 4;

type Pair = Pick<PracticePoints, 'a' | 'b'>;

export type Gesture =
  { kind: 'select'; x: number; at: number; dragged: boolean; preview: Pair } | { kind: 'move'; point: 'a' | 'b'; preview: Pair };

export interface PracticeInput {
  practice: PracticeState;
  position: number;
  duration: number;
  disabled: boolean;
  onSeek: (seconds: number) => void;
}

export function usePracticeGesture({ practice, duration, disabled, onSeek }: Omit<PracticeInput, 'position'>) {
  const lane = useRef<HTMLDivElement>(null);
  const [gesture, setGesture] = useState<Gesture | null>(null);
  const { points } = practice;

  const secondsAt = (x: number) => {
    const box = lane.current?.getBoundingClientRect();
    return pointerSeconds(x, box?.left ?? 0, box?.width ?? 0, duration);
  };

  const selectResult = (at: number): Pair => {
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

  /** A surface's or grip's pointer handlers; a press on it moves `point`, or selects when null. */
  const pointer = (point: 'a' | 'b' | null) => ({
    onPointerDown: (event: PointerEvent<HTMLElement>) => press(event, point),
    onPointerMove: move,
    onPointerUp: release,
    onPointerCancel: cancel,
    onLostPointerCapture: cancel,
  });

  return { lane, gesture, shown: gesture ? gesture.preview : points, pointer };
}

/** The keys: on the surface Enter sets a boundary at the position and the arrows seek; on a grip they move it. */
export function practiceKeys({ practice, position, duration, disabled, onSeek }: PracticeInput) {
  const { points } = practice;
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

  return { surfaceKey, pointKey };
}
