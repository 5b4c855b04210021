import {
  DndContext,
  KeyboardSensor,
  PointerSensor,
  closestCenter,
  useDraggable,
  useDroppable,
  useSensor,
  useSensors,
  type DragEndEvent,
} from '@dnd-kit/core';
import { useState, type ReactNode } from 'react';
import { AppIcon } from '../../../components/ui/AppIcon';
import { useI18n } from '../../../i18n/useI18n';
import type { PresetDestination, PresetGroup } from '../../../project';
import {
  childGroups,
  countInTree,
  destinationChoiceLabel,
  reorderGroups,
  rootDestinationChoices,
  rootGroups,
} from '../model/library';
import { Chevron } from './PresetPicker';

export interface GroupTreeProps {
  groups: PresetGroup[];
  items: { group: string }[];
  destinations: PresetDestination[];
  collapsed: Record<string, boolean>;
  onCollapse: (groupId: string, collapsed: boolean) => void;
  labels: { destination: string; count: string; empty: string };
  renderItems: (groupId: string) => ReactNode;
  onRename: (groupId: string, name: string) => void;
  onMoveDestination: (groupId: string, destinationId: string) => void;
  onReorder: (groups: PresetGroup[]) => void;
  onAddSubgroup: (parent: PresetGroup, name: string) => void;
  onDelete: (group: PresetGroup) => void;
}

/** Both tabs' group trees; a group is dragged by its handle and lands among its siblings only. */
export function GroupTree(props: GroupTreeProps) {
  const { groups, onReorder } = props;
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 4 } }), useSensor(KeyboardSensor));
  const onDragEnd = ({ active, over }: DragEndEvent) => {
    if (!over) return;
    const next = reorderGroups(groups, String(active.id), String(over.id));
    if (next.some((g, i) => g !== groups[i])) onReorder(next);
  };
  return (
    <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
      <ul className="lib-tree">
        {rootGroups(groups).map((g) => (
          <GroupRow key={g.id} group={g} depth={0} tree={props} />
        ))}
      </ul>
    </DndContext>
  );
}

function GroupRow({ group, depth, tree }: { group: PresetGroup; depth: number; tree: GroupTreeProps }) {
  const { t } = useI18n();
  const { groups, items, destinations, collapsed, labels } = tree;
  const [subgroupName, setSubgroupName] = useState<string | null>(null);
  const drag = useDraggable({ id: group.id });
  const drop = useDroppable({ id: group.id });
  const open = !collapsed[group.id];
  const children = childGroups(groups, group.id);
  const root = depth === 0;
  const addSubgroup = () => {
    const name = subgroupName?.trim();
    if (!name) return;
    tree.onAddSubgroup(group, name);
    setSubgroupName(null);
  };
  const itemsHere = items.some((i) => i.group === group.id);
  return (
    <li className={`lib-group${drop.isOver ? ' is-over' : ''}${drag.isDragging ? ' is-dragging' : ''}`} data-group={group.id}>
      <div ref={drop.setNodeRef} className="lib-group-row" style={{ paddingInlineStart: depth * 18 }}>
        <button
          type="button"
          ref={drag.setNodeRef}
          className="compact drag-grip"
          aria-label={`${t('reorderGroup')}: ${group.name}`}
          title={t('reorderGroup')}
          {...drag.attributes}
          {...drag.listeners}
        >
          <AppIcon name="drag" size={18} />
        </button>
        <button
          type="button"
          className="compact"
          aria-expanded={open}
          aria-label={`${open ? t('collapseGroup') : t('expandGroup')}: ${group.name}`}
          onClick={() => tree.onCollapse(group.id, open)}
        >
          <Chevron open={open} />
        </button>
        <input
          className="lib-group-name"
          aria-label={group.name || t('newGroupName')}
          value={group.name}
          onChange={(e) => tree.onRename(group.id, e.target.value)}
        />
        {root ? (
          <select
            aria-label={labels.destination}
            value={group.targetId}
            onChange={(e) => tree.onMoveDestination(group.id, e.target.value)}
          >
            {rootDestinationChoices(destinations, group.targetId).map((d) => (
              <option key={d.id} value={d.id}>
                {destinationChoiceLabel(d, destinations, {
                  legacyMixoDestination: t('legacyMixoDestination'),
                  viaMixloft: t('viaMixloft'),
                })}
              </option>
            ))}
          </select>
        ) : null}
        <span className="lib-count">
          {labels.count}: {countInTree(groups, items, group.id)}
        </span>
        <button
          type="button"
          className="compact"
          title={t('addSubgroup')}
          aria-label={`${t('addSubgroup')}: ${group.name}`}
          onClick={() => setSubgroupName('')}
        >
          <AppIcon name="add" />
        </button>
        <button
          type="button"
          className="compact"
          title={t('deleteGroup')}
          aria-label={`${t('deleteGroup')}: ${group.name}`}
          onClick={() => tree.onDelete(group)}
        >
          <AppIcon name="delete" />
        </button>
      </div>
      {subgroupName !== null ? (
        <div className="lib-subgroup-form" style={{ paddingInlineStart: depth * 18 + 40 }}>
          <input
            autoFocus
            placeholder={t('subgroupName')}
            aria-label={t('subgroupName')}
            value={subgroupName}
            onChange={(e) => setSubgroupName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') addSubgroup();
              if (e.key === 'Escape') {
                e.stopPropagation();
                setSubgroupName(null);
              }
            }}
          />
          <button type="button" disabled={!subgroupName.trim()} onClick={addSubgroup}>
            {t('add')}
          </button>
          <button type="button" className="compact" aria-label={t('cancel')} onClick={() => setSubgroupName(null)}>
            <AppIcon name="close" />
          </button>
        </div>
      ) : null}
      {open ? (
        <div className="lib-group-body" style={{ paddingInlineStart: depth * 18 + 24 }}>
          {tree.renderItems(group.id)}
          {children.length > 0 ? (
            <ul className="lib-tree">
              {children.map((c) => (
                <GroupRow key={c.id} group={c} depth={depth + 1} tree={tree} />
              ))}
            </ul>
          ) : null}
          {!itemsHere && children.length === 0 && subgroupName === null ? <p className="lib-empty">{labels.empty}</p> : null}
        </div>
      ) : null}
    </li>
  );
}
