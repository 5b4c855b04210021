import { useMemo, useState } from 'react';
import { AppIcon } from '../../../components/ui/AppIcon';
import { Dialog } from '../../../components/ui/Dialog';
import { useI18n } from '../../../i18n/useI18n';
import type { Preset, PresetDestination, PresetGroup, Project } from '../../../project';
import { presetDestinationOf, storedToDisplayedProgram } from '../../presets';
import { initialExpanded, pickerTree, type PickerNode } from '../model/picker';
import '../library.css';

export interface PresetPickerProps {
  targets: PresetDestination[];
  groups: PresetGroup[];
  presets: Preset[];
  value: string | null;
  onPick: (presetId: string | null) => void;
  onClose: () => void;
  onAudition: (preset: Preset) => void;
}

/** The displayed program number of a preset on its destination. */
export function displayNumberOf(targets: PresetDestination[], groups: PresetGroup[]) {
  const project = { presetDestinations: targets, presetGroups: groups } as Project;
  return (preset: Preset) => storedToDisplayedProgram(preset.program, presetDestinationOf(project, preset));
}

export function PresetPicker({ targets, groups, presets, value, onPick, onClose, onAudition }: PresetPickerProps) {
  const { t } = useI18n();
  const [search, setSearch] = useState('');
  const [expanded, setExpanded] = useState(() => initialExpanded(groups, presets, value));
  const number = useMemo(() => displayNumberOf(targets, groups), [targets, groups]);
  const tree = useMemo(() => pickerTree(groups, presets, search, number), [groups, presets, search, number]);
  const searching = search.trim() !== '';
  const current = value ? presets.find((p) => p.id === value) : undefined;
  const toggle = (id: string) =>
    setExpanded((open) => {
      const next = new Set(open);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  const isOpen = (id: string) => searching || expanded.has(id);

  const row = (preset: Preset) => (
    <li key={preset.id} className={`picker-preset${preset.id === value ? ' is-current' : ''}`}>
      <button
        type="button"
        className="picker-choose"
        aria-current={preset.id === value ? 'true' : undefined}
        onClick={() => {
          onPick(preset.id);
          onClose();
        }}
      >
        <span className="picker-badge">PC{number(preset)}</span>
        <span className="picker-name">{preset.name}</span>
        {preset.note ? <span className="picker-note">{preset.note}</span> : null}
      </button>
      <button
        type="button"
        className="compact"
        aria-label={`${t('audition')}: ${preset.name}`}
        title={t('audition')}
        onClick={() => onAudition(preset)}
      >
        <AppIcon name="audition" />
      </button>
    </li>
  );

  const children = (node: PickerNode, depth: number) =>
    node.children
      .filter((child) => child.count > 0)
      .map((child) => (
        <li key={child.group.id} className="picker-group" style={{ paddingInlineStart: depth * 14 }}>
          <button
            type="button"
            className="picker-group-title"
            aria-expanded={isOpen(child.group.id)}
            onClick={() => toggle(child.group.id)}
          >
            <Chevron open={isOpen(child.group.id)} />
            <span>{child.group.name}</span>
            <span className="picker-count">{child.count}</span>
          </button>
          {isOpen(child.group.id) ? (
            <ul className="picker-list">
              {child.items.map(row)}
              {children(child, depth + 1)}
            </ul>
          ) : null}
        </li>
      ));

  return (
    <Dialog title={t('choosePreset')} onClose={onClose} className="picker-dialog" bodyClassName="picker-body">
      <div className="picker-head">
        <span className="picker-current">
          <span className="picker-badge">{current ? `PC${number(current)}` : '—'}</span> {current ? current.name : t('none')}
        </span>
        <button type="button" className="primary" onClick={onClose}>
          {t('done')}
        </button>
      </div>
      <div className="picker-search">
        <input
          type="search"
          aria-label={t('searchPreset')}
          placeholder={t('searchPreset')}
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <span className="picker-total">{presets.length}</span>
      </div>
      <ul className="picker-list picker-roots">
        <li className={`picker-preset${value === null ? ' is-current' : ''}`}>
          <button
            type="button"
            className="picker-choose"
            aria-current={value === null ? 'true' : undefined}
            onClick={() => {
              onPick(null);
              onClose();
            }}
          >
            <span className="picker-badge">—</span>
            <span className="picker-name">{t('none')}</span>
          </button>
        </li>
        {tree.map((node) => {
          const destination = targets.find((d) => d.id === node.group.targetId);
          return (
            <li key={node.group.id} className="picker-root">
              <button
                type="button"
                className="picker-root-title"
                aria-expanded={isOpen(node.group.id)}
                onClick={() => toggle(node.group.id)}
              >
                <Chevron open={isOpen(node.group.id)} />
                <span className="picker-root-name">{node.group.name}</span>
                <span className="picker-root-sub">{(destination?.name || t('presetDestination')) + ' — ' + node.count}</span>
              </button>
              {isOpen(node.group.id) ? (
                <ul className="picker-list">
                  {node.items.map(row)}
                  {children(node, 1)}
                </ul>
              ) : null}
            </li>
          );
        })}
      </ul>
      {tree.length === 0 ? (
        <div className="picker-empty">
          <p>{t('noPresetsFound')}</p>
          <p>{t('changePresetSearch')}</p>
        </div>
      ) : null}
    </Dialog>
  );
}

export function Chevron({ open }: { open: boolean }) {
  return (
    <span className="lib-chevron" aria-hidden="true">
      {open ? '▾' : '▸'}
    </span>
  );
}
