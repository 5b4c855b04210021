import {
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent,
  type PointerEvent,
} from 'react';
import { useI18n } from '../../../i18n/useI18n';
import type { Block } from '../../../project';
import { beatGrid, clockText, type GridMark } from '../model/timeline';
import {
  BUTTON_ZOOM,
  SCROLL_STEP,
  WAVE_AMPLITUDE,
  WAVE_CENTRE,
  WAVE_HEIGHT,
  WAVE_WIDTH,
  blockIndexAtTime,
  centreOn,
  clampBoundary,
  initialView,
  isZoomed,
  panBy,
  pointerTime,
  snapTime,
  visiblePeakRange,
  wheelView,
  xOf,
  zoomCentre,
  type WaveView,
} from '../model/waveView';

export interface WaveformViewProps {
  peaks: readonly number[];
  durationSec: number;
  blocks: readonly Block[];
  /** The song timing's block starts. */
  starts: readonly number[];
  selectedBlockId: string | null;
  snap: boolean;
  playheadSec: number;
  offsetSec: number;
  locked: boolean;
  onSelectBlock: (blockId: string) => void;
  onSeek: (seconds: number) => void;
  onMoveBoundary: (blockId: string, seconds: number) => void;
  onAddBoundary: (seconds: number) => void;
  onDeleteBoundary: (blockId: string) => void;
}

const TEXT = {
  ru: {
    wave: 'Звуковая волна',
    zoomIn: 'Приблизить',
    zoomOut: 'Отдалить',
    fit: 'Весь трек',
    left: 'Прокрутить влево',
    right: 'Прокрутить вправо',
    bar: 'Положение на треке',
  },
  en: {
    wave: 'Waveform',
    zoomIn: 'Zoom in',
    zoomOut: 'Zoom out',
    fit: 'Whole track',
    left: 'Scroll left',
    right: 'Scroll right',
    bar: 'Position in the track',
  },
} as const;

const HANDLE_REACH = 9; // drawing units either side of a boundary line
const KEY_PAN = 0.1; // of the span per arrow press

interface Colours {
  wave: string;
  region: string;
  selected: string;
  bar: string;
  beat: string;
  handle: string;
  playhead: string;
  label: string;
  plate: string;
  font: string;
}

function readColours(el: Element): Colours {
  const style = getComputedStyle(el);
  const v = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  return {
    wave: v('--amber', '#d99b3e'),
    region: 'rgba(255,255,255,0.04)',
    selected: 'rgba(217,155,62,0.16)',
    bar: 'rgba(255,255,255,0.28)',
    beat: 'rgba(255,255,255,0.1)',
    handle: v('--text', '#ece9e2'),
    playhead: v('--signal', '#b8c889'),
    label: v('--text', '#ece9e2'),
    plate: 'rgba(21,23,28,0.82)',
    font: `600 12px ${v('--body', 'sans-serif')}`,
  };
}

/** The text cut with an ellipsis to `room` pixels; empty when not even one letter fits. */
function fitText(ctx: CanvasRenderingContext2D, text: string, room: number): string {
  if (ctx.measureText(text).width <= room) return text;
  let n = text.length;
  while (n > 0 && ctx.measureText(text.slice(0, n) + '…').width > room) n -= 1;
  return n > 0 ? text.slice(0, n) + '…' : '';
}

/** The marks from `from` to `to`; the marks are in time order, so the first is found by halving. */
function* visibleMarks(marks: readonly GridMark[], from: number, to: number) {
  let lo = 0;
  let hi = marks.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (marks[mid].sec < from) lo = mid + 1;
    else hi = mid;
  }
  for (let i = lo; i < marks.length && marks[i].sec <= to; i++) yield marks[i];
}

interface Scene {
  peaks: readonly number[];
  durationSec: number;
  blocks: readonly Block[];
  starts: readonly number[];
  selectedIndex: number;
  marks: readonly GridMark[];
  playheadSec: number;
  offsetSec: number;
  locked: boolean;
  dragging: number | null;
}

/** Drawing units to CSS pixels, and CSS pixels to canvas pixels. */
interface Scale {
  x: number;
  y: number;
  ratio: number;
}

// Everything in drawing units; the context is scaled so 1000 × 140 fills the canvas. Only the
// block names are drawn in pixels: stretched with the rest they would be squeezed unreadable.
function drawScene(ctx: CanvasRenderingContext2D, scene: Scene, view: WaveView, colours: Colours, scale: Scale) {
  const { durationSec: d, starts } = scene;
  ctx.clearRect(0, 0, WAVE_WIDTH, WAVE_HEIGHT);
  const end = view.start + view.span;

  scene.blocks.forEach((_block, i) => {
    const s = starts[i] ?? 0;
    const e = starts[i + 1] ?? d;
    if (e < view.start || s > end) return;
    const x0 = xOf(s, view);
    const x1 = xOf(e, view);
    if (i === scene.selectedIndex) {
      ctx.fillStyle = colours.selected;
      ctx.fillRect(x0, 0, x1 - x0, WAVE_HEIGHT);
    } else if (i % 2 === 1) {
      ctx.fillStyle = colours.region;
      ctx.fillRect(x0, 0, x1 - x0, WAVE_HEIGHT);
    }
  });

  // One path per kind of line: a stroke per mark costs more than the marks themselves.
  ctx.lineWidth = 1;
  for (const bar of [true, false]) {
    ctx.strokeStyle = bar ? colours.bar : colours.beat;
    ctx.beginPath();
    for (const mark of visibleMarks(scene.marks, view.start, end)) {
      if (mark.bar !== bar) continue;
      const x = xOf(mark.sec, view);
      ctx.moveTo(x, bar ? 22 : 0.32 * WAVE_HEIGHT);
      ctx.lineTo(x, WAVE_HEIGHT);
    }
    ctx.stroke();
  }

  const n = scene.peaks.length;
  const [lo, hi] = visiblePeakRange(n, view, scene.offsetSec, d);
  if (hi > lo) {
    const at = (i: number) => xOf((i / (n - 1)) * d + scene.offsetSec, view);
    ctx.fillStyle = colours.wave;
    ctx.beginPath();
    for (let i = lo; i <= hi; i++) ctx.lineTo(at(i), WAVE_CENTRE - scene.peaks[i] * WAVE_AMPLITUDE);
    for (let i = hi; i >= lo; i--) ctx.lineTo(at(i), WAVE_CENTRE + scene.peaks[i] * WAVE_AMPLITUDE);
    ctx.closePath();
    ctx.fill();
  }

  // Names after the wave, on a plate, so a loud passage cannot hide them.
  ctx.save();
  ctx.setTransform(scale.ratio, 0, 0, scale.ratio, 0, 0);
  ctx.font = colours.font;
  ctx.textBaseline = 'middle';
  scene.blocks.forEach((block, i) => {
    const s = starts[i] ?? 0;
    const e = starts[i + 1] ?? d;
    if (e < view.start || s > end) return;
    const left = (Math.max(xOf(s, view), 0) + 6) * scale.x;
    const text = fitText(ctx, block.name, Math.min(xOf(e, view), WAVE_WIDTH) * scale.x - left - 10);
    if (!text) return;
    const y = 16 * scale.y;
    ctx.fillStyle = colours.plate;
    ctx.fillRect(left - 3, y - 9, ctx.measureText(text).width + 6, 18);
    ctx.fillStyle = colours.label;
    ctx.fillText(text, left, y);
  });
  ctx.restore();

  if (scene.playheadSec >= view.start && scene.playheadSec <= end) {
    const x = xOf(scene.playheadSec, view);
    ctx.strokeStyle = colours.playhead;
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(x, 0);
    ctx.lineTo(x, WAVE_HEIGHT);
    ctx.stroke();
  }

  for (let i = 1; i < scene.blocks.length; i++) {
    const x = xOf(starts[i], view);
    if (x < -10 || x > WAVE_WIDTH + 10) continue;
    ctx.fillStyle = 'rgba(255,255,255,0.05)';
    ctx.fillRect(x - HANDLE_REACH, 0, HANDLE_REACH * 2, WAVE_HEIGHT);
    ctx.strokeStyle = scene.dragging === i ? colours.wave : colours.handle;
    ctx.lineWidth = scene.dragging === i ? 2 : 1;
    ctx.beginPath();
    ctx.moveTo(x, 0);
    ctx.lineTo(x, WAVE_HEIGHT);
    ctx.stroke();
    if (!scene.locked) {
      ctx.fillStyle = colours.handle;
      ctx.beginPath();
      ctx.arc(x, 6, 5, 0, Math.PI * 2);
      ctx.fill();
    }
  }
}

/** The selected stem's waveform with the block boundaries, the beat grid, zoom and pan. */
export function WaveformView(props: WaveformViewProps) {
  const { lang } = useI18n();
  const text = TEXT[lang];
  const { durationSec, blocks, starts, selectedBlockId, snap, locked } = props;
  const [view, setView] = useState<WaveView>(() => initialView(durationSec));
  const [dragging, setDragging] = useState<number | null>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [size, setSize] = useState({ width: 0, height: 0, ratio: 1 });
  // Where the canvas sits, for the wheel: reading it there would lay the page out on every step.
  const placed = useRef({ left: 0, width: 1 });

  // A new duration shows the whole song again.
  const [shownDuration, setShownDuration] = useState(durationSec);
  if (shownDuration !== durationSec) {
    setShownDuration(durationSec);
    setView(initialView(durationSec));
  }

  const marks = useMemo(() => beatGrid(blocks, starts, durationSec), [blocks, starts, durationSec]);
  const selectedIndex = blocks.findIndex((b) => b.id === selectedBlockId);

  // The latest values for the listeners, which are bound once.
  const latest = useRef({ props, view, marks });
  latest.current = { props, view, marks };

  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    const measure = () => {
      const rect = canvas.getBoundingClientRect();
      placed.current = { left: rect.left, width: rect.width };
      const ratio = window.devicePixelRatio || 1;
      setSize((old) =>
        old.width === rect.width && old.height === rect.height && old.ratio === ratio
          ? old
          : { width: rect.width, height: rect.height, ratio },
      );
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(canvas);
    return () => observer.disconnect();
  }, []);

  const colours = useRef<Colours | null>(null);
  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    const ctx = canvas?.getContext('2d');
    if (!canvas || !ctx || size.width === 0) return;
    const pixelsX = Math.round(size.width * size.ratio);
    const pixelsY = Math.round(size.height * size.ratio);
    if (canvas.width !== pixelsX) canvas.width = pixelsX;
    if (canvas.height !== pixelsY) canvas.height = pixelsY;
    colours.current ??= readColours(canvas);
    ctx.setTransform(pixelsX / WAVE_WIDTH, 0, 0, pixelsY / WAVE_HEIGHT, 0, 0);
    drawScene(
      ctx,
      {
        peaks: props.peaks,
        durationSec,
        blocks,
        starts,
        selectedIndex,
        marks,
        playheadSec: props.playheadSec,
        offsetSec: props.offsetSec,
        locked,
        dragging,
      },
      view,
      colours.current,
      { x: size.width / WAVE_WIDTH, y: size.height / WAVE_HEIGHT, ratio: size.ratio },
    );
  }, [
    size,
    view,
    props.peaks,
    durationSec,
    blocks,
    starts,
    selectedIndex,
    marks,
    props.playheadSec,
    props.offsetSec,
    locked,
    dragging,
  ]);

  // The wheel must not scroll the page, so it is bound without passive mode.
  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    // A wheel can fire several times a frame: the steps add up here and the view is drawn once.
    let pending: WaveView | null = null;
    let frame = 0;
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      const { view: v, props: p } = latest.current;
      const from = pending ?? v;
      const rect = placed.current;
      const anchor = pointerTime(event.clientX, rect.left, rect.width, from, p.durationSec);
      pending = wheelView(from, event, anchor, rect.width, p.durationSec);
      frame ||= requestAnimationFrame(() => {
        frame = 0;
        if (pending) setView(pending);
        pending = null;
      });
    };
    canvas.addEventListener('wheel', onWheel, { passive: false });
    return () => {
      canvas.removeEventListener('wheel', onWheel);
      cancelAnimationFrame(frame);
    };
  }, []);

  const timeAt = (clientX: number) => {
    const rect = canvasRef.current!.getBoundingClientRect();
    return pointerTime(clientX, rect.left, rect.width, view, durationSec);
  };
  const boundaryAt = (clientX: number): number | null => {
    const rect = canvasRef.current!.getBoundingClientRect();
    const x = ((clientX - rect.left) / Math.max(1, rect.width)) * WAVE_WIDTH;
    for (let i = 1; i < blocks.length; i++) if (Math.abs(xOf(starts[i], view) - x) <= HANDLE_REACH) return i;
    return null;
  };
  const snapped = (t: number) => (snap ? snapTime(t, marks, view) : t);

  const onPointerDown = (event: PointerEvent<HTMLCanvasElement>) => {
    if (event.button !== 0) return;
    const boundary = boundaryAt(event.clientX);
    if (boundary !== null && !locked) {
      event.currentTarget.setPointerCapture?.(event.pointerId);
      setDragging(boundary);
      return;
    }
    const t = timeAt(event.clientX);
    props.onSeek(t);
    const block = blocks[blockIndexAtTime(starts, t)];
    if (block) props.onSelectBlock(block.id);
  };
  const onPointerMove = (event: PointerEvent<HTMLCanvasElement>) => {
    if (dragging === null) return;
    const t = clampBoundary(snapped(timeAt(event.clientX)), starts, dragging, durationSec);
    props.onMoveBoundary(blocks[dragging].id, t);
  };
  const endDrag = () => setDragging(null);
  const onDoubleClick = (event: MouseEvent<HTMLCanvasElement>) => {
    if (locked) return;
    const boundary = boundaryAt(event.clientX);
    if (boundary !== null) props.onDeleteBoundary(blocks[boundary].id);
    else props.onAddBoundary(snapped(timeAt(event.clientX)));
  };
  const onKeyDown = (event: KeyboardEvent<HTMLCanvasElement>) => {
    if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
    event.preventDefault();
    event.stopPropagation();
    setView(panBy(view, (event.key === 'ArrowLeft' ? -KEY_PAN : KEY_PAN) * view.span, durationSec));
  };

  const zoomed = isZoomed(view, durationSec);
  const atStart = view.start <= 0.0005;
  const atEnd = view.start + view.span >= durationSec - 0.0005;
  const barRef = useRef<HTMLDivElement>(null);
  const barTo = (clientX: number) => {
    const rect = barRef.current!.getBoundingClientRect();
    setView(centreOn(view, (clientX - rect.left) / Math.max(1, rect.width), durationSec));
  };

  return (
    <div className="wave" data-dragging={dragging !== null ? '' : undefined}>
      <canvas
        ref={canvasRef}
        className="wave-canvas"
        tabIndex={0}
        role="img"
        aria-label={`${text.wave}: ${clockText(view.start, 1)}–${clockText(view.start + view.span, 1)}`}
        onPointerEnter={(event) => {
          // The page may have moved the canvas without resizing it.
          const rect = event.currentTarget.getBoundingClientRect();
          placed.current = { left: rect.left, width: rect.width };
        }}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={endDrag}
        onPointerCancel={endDrag}
        onDoubleClick={onDoubleClick}
        onKeyDown={onKeyDown}
      />
      <div className="wave-controls">
        <button
          type="button"
          className="compact"
          title={text.zoomOut}
          aria-label={text.zoomOut}
          onClick={() => setView(zoomCentre(view, BUTTON_ZOOM, durationSec))}
        >
          −
        </button>
        <button
          type="button"
          className="compact"
          title={text.zoomIn}
          aria-label={text.zoomIn}
          onClick={() => setView(zoomCentre(view, 1 / BUTTON_ZOOM, durationSec))}
        >
          +
        </button>
        <button type="button" className="compact" onClick={() => setView(initialView(durationSec))}>
          {text.fit}
        </button>
        {zoomed ? (
          <>
            <button
              type="button"
              className="compact"
              aria-label={text.left}
              title={text.left}
              disabled={atStart}
              onClick={() => setView(panBy(view, -SCROLL_STEP * view.span, durationSec))}
            >
              ‹
            </button>
            <div
              ref={barRef}
              className="wave-scrollbar"
              role="scrollbar"
              aria-label={text.bar}
              aria-orientation="horizontal"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={Math.round((view.start / Math.max(0.001, durationSec - view.span)) * 100)}
              onPointerDown={(event) => {
                event.currentTarget.setPointerCapture?.(event.pointerId);
                barTo(event.clientX);
              }}
              onPointerMove={(event) => {
                if (event.buttons & 1) barTo(event.clientX);
              }}
            >
              <div
                className="wave-scrollbar-thumb"
                style={{ left: `${(view.start / durationSec) * 100}%`, width: `${(view.span / durationSec) * 100}%` }}
              />
            </div>
            <button
              type="button"
              className="compact"
              aria-label={text.right}
              title={text.right}
              disabled={atEnd}
              onClick={() => setView(panBy(view, SCROLL_STEP * view.span, durationSec))}
            >
              ›
            </button>
          </>
        ) : null}
        <output className="wave-range mono" data-wave-range="">
          {`${clockText(view.start, 1)}–${clockText(view.start + view.span, 1)}`}
        </output>
      </div>
    </div>
  );
}
