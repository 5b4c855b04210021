// The song as a strip: its blocks, the playhead, the first stem's outline and a marker per timed cue;
// a timeline cue's marker is dragged to a new time, any marker opens its card.

import {
  DndContext,
  PointerSensor,
  useDraggable,
  useSensor,
  useSensors,
  type DragEndEvent,
  type DragMoveEvent,
} from '@dnd-kit/core';
import { useMemo, useRef, useState } from 'react';
import type { MidiCue, Track } from '../../../project';
import { formatCueTime } from '../../cues';
import { cueTime, type SongLayout } from '../model/cueEditor';

interface StripProps {
  track: Track;
  cues: MidiCue[];
  layout: SongLayout;
  playhead: number;
  peaks?: readonly number[];
  peaksOffsetSec: number;
  snap: (t: number) => number;
  onOpen: (id: string) => void;
  onMove: (id: string, atSec: number) => void;
}

export function CueStrip({ track, cues, layout, playhead, peaks, peaksOffsetSec, snap, onOpen, onMove }: StripProps) {
  const stripRef = useRef<HTMLDivElement>(null);
  const [preview, setPreview] = useState<{ id: string; at: number } | null>(null);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 4 } }));
  const D = layout.duration;
  const pct = (t: number) => `${(Math.min(D, Math.max(0, t)) / D) * 100}%`;
  const timeAfter = (id: string, dx: number) => {
    const cue = cues.find((c) => c.id === id);
    const width = stripRef.current?.getBoundingClientRect().width || 1;
    return snap((cue?.atSec ?? 0) + (dx / width) * D);
  };
  const onDragMove = ({ active, delta }: DragMoveEvent) =>
    setPreview({ id: String(active.id), at: timeAfter(String(active.id), delta.x) });
  const onDragEnd = ({ active, delta }: DragEndEvent) => {
    const id = String(active.id);
    const cue = cues.find((c) => c.id === id);
    const at = timeAfter(id, delta.x);
    setPreview(null);
    if (cue && Math.abs(at - (cue.atSec ?? 0)) > 0.01) onMove(id, at);
  };
  const outline = useMemo(() => {
    if (!peaks || peaks.length === 0) return '';
    const points = Math.min(260, peaks.length);
    const step = peaks.length / points;
    const stemSeconds = D;
    return Array.from({ length: points }, (_, i) => {
      const x = ((peaksOffsetSec + (i / points) * stemSeconds) / D) * 1000;
      const y = 30 - (peaks[Math.floor(i * step)] ?? 0) * 28;
      return `${x.toFixed(1)},${y.toFixed(1)}`;
    }).join(' ');
  }, [peaks, peaksOffsetSec, D]);

  return (
    <DndContext sensors={sensors} onDragMove={onDragMove} onDragEnd={onDragEnd} onDragCancel={() => setPreview(null)}>
      <div ref={stripRef} className="midi-cue-strip" data-duration={D}>
        {outline ? (
          <svg className="midi-cue-wave" viewBox="0 0 1000 32" preserveAspectRatio="none" aria-hidden="true">
            <polyline points={outline} />
          </svg>
        ) : null}
        {track.blocks.map((b, i) => (
          <span key={b.id} className="midi-cue-block" style={{ left: pct(layout.starts[i] ?? 0) }}>
            {b.name}
          </span>
        ))}
        <span className="midi-cue-playhead" style={{ left: pct(playhead) }} aria-hidden="true" />
        {cues
          .filter((c) => c.trigger === 'play' || c.trigger === 'timeline' || c.trigger === 'block')
          .map((c) => (
            <Marker
              key={c.id}
              cue={c}
              left={pct(preview?.id === c.id ? preview.at : cueTime(c, track.blocks, layout))}
              label={
                preview?.id === c.id
                  ? formatCueTime(preview.at)
                  : c.trigger === 'timeline'
                    ? formatCueTime(c.atSec ?? 0)
                    : c.trigger
              }
              onOpen={() => onOpen(c.id)}
            />
          ))}
      </div>
    </DndContext>
  );
}

function Marker({ cue, left, label, onOpen }: { cue: MidiCue; left: string; label: string; onOpen: () => void }) {
  const drag = useDraggable({ id: cue.id, disabled: cue.trigger !== 'timeline' });
  return (
    <button
      type="button"
      ref={drag.setNodeRef}
      className={`midi-cue-marker is-${cue.trigger}`}
      style={{ left }}
      title={label}
      aria-label={`${cue.name || 'MIDI'} ${label}`}
      data-cue={cue.id}
      onClick={onOpen}
      {...drag.listeners}
      {...drag.attributes}
    />
  );
}
