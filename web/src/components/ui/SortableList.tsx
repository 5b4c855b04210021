import {
  DndContext,
  KeyboardSensor,
  PointerSensor,
  closestCenter,
  useSensor,
  useSensors,
  type Announcements,
  type DragEndEvent,
  type UniqueIdentifier,
} from '@dnd-kit/core';
import { SortableContext, sortableKeyboardCoordinates, useSortable, verticalListSortingStrategy } from '@dnd-kit/sortable';
import { CSS } from '@dnd-kit/utilities';
import type { CSSProperties, ReactNode, Ref } from 'react';
import { useI18n } from '../../i18n/useI18n';
import { AppIcon } from './AppIcon';

// Every reorderable list of the front end goes through here: a drag starts after the pointer has
// moved 4 px, and the grip works from the keyboard (Space or Enter picks up, the arrows move,
// Space or Enter puts down, Escape puts back).

const TEXT = {
  ru: {
    instructions:
      'Чтобы переместить, нажмите пробел или Enter, затем стрелки вверх и вниз. Пробел или Enter ставит на место, Escape отменяет.',
    roleDescription: 'перемещаемый элемент',
    picked: (name: string) => `${name}: взят.`,
    over: (name: string, at: number, of: number) => `${name}: позиция ${at} из ${of}.`,
    dropped: (name: string, at: number, of: number) => `${name}: поставлен на позицию ${at} из ${of}.`,
    cancelled: (name: string) => `${name}: перемещение отменено.`,
  },
  en: {
    instructions: 'To move, press Space or Enter, then the up and down arrows. Space or Enter puts it down, Escape cancels.',
    roleDescription: 'movable item',
    picked: (name: string) => `${name}: picked up.`,
    over: (name: string, at: number, of: number) => `${name}: position ${at} of ${of}.`,
    dropped: (name: string, at: number, of: number) => `${name}: put down at position ${at} of ${of}.`,
    cancelled: (name: string) => `${name}: move cancelled.`,
  },
};

/** One key per row, stable across reordering, and unique even for an id stored twice. */
export function rowKeys(ids: readonly string[]): string[] {
  const seen = new Map<string, number>();
  return ids.map((id) => {
    const n = (seen.get(id) ?? 0) + 1;
    seen.set(id, n);
    return n === 1 ? id : `${id}#${n}`;
  });
}

interface ListProps {
  /** One unique key per row, in order. */
  keys: readonly string[];
  /** The name of a row, for what a screen reader hears while it moves. */
  nameOf: (key: string) => string;
  onMove: (fromIndex: number, toIndex: number) => void;
  children: ReactNode;
}

export function SortableList({ keys, nameOf, onMove, children }: ListProps) {
  const { lang } = useI18n();
  const text = TEXT[lang];
  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 4 } }),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );
  const position = (id: UniqueIdentifier | undefined) => keys.indexOf(String(id)) + 1;
  const announcements: Announcements = {
    onDragStart: ({ active }) => text.picked(nameOf(String(active.id))),
    onDragOver: ({ active, over }) => (over ? text.over(nameOf(String(active.id)), position(over.id), keys.length) : undefined),
    onDragEnd: ({ active, over }) =>
      over ? text.dropped(nameOf(String(active.id)), position(over.id), keys.length) : text.cancelled(nameOf(String(active.id))),
    onDragCancel: ({ active }) => text.cancelled(nameOf(String(active.id))),
  };
  const onDragEnd = ({ active, over }: DragEndEvent) => {
    if (!over || active.id === over.id) return;
    const from = keys.indexOf(String(active.id));
    const to = keys.indexOf(String(over.id));
    if (from >= 0 && to >= 0) onMove(from, to);
  };
  return (
    <DndContext
      sensors={sensors}
      collisionDetection={closestCenter}
      onDragEnd={onDragEnd}
      accessibility={{ announcements, screenReaderInstructions: { draggable: text.instructions } }}
    >
      <SortableContext items={keys as string[]} strategy={verticalListSortingStrategy}>
        {children}
      </SortableContext>
    </DndContext>
  );
}

export interface SortableRow {
  ref: (element: HTMLElement | null) => void;
  style: CSSProperties;
  dragging: boolean;
  grip: {
    ref: Ref<HTMLButtonElement>;
    props: Record<string, unknown>;
  };
}

/** Wires one row of a SortableList: the row element takes `ref` and `style`, the grip `grip`. */
export function useSortableRow(key: string): SortableRow {
  const { lang } = useI18n();
  const sortable = useSortable({ id: key, attributes: { roleDescription: TEXT[lang].roleDescription } });
  return {
    ref: sortable.setNodeRef,
    style: { transform: CSS.Translate.toString(sortable.transform), transition: sortable.transition },
    dragging: sortable.isDragging,
    grip: { ref: sortable.setActivatorNodeRef, props: { ...sortable.attributes, ...sortable.listeners } },
  };
}

/** The handle a row is moved by; `label` names the row for assistive technology. */
export function DragGrip({ row, label, title }: { row: SortableRow; label: string; title: string }) {
  return (
    <button type="button" ref={row.grip.ref} className="compact drag-grip" aria-label={label} title={title} {...row.grip.props}>
      <AppIcon name="drag" size={20} />
    </button>
  );
}
