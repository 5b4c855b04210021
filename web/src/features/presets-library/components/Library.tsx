import { useEffect, useMemo, useState } from 'react';
import { AppIcon } from '../../../components/ui/AppIcon';
import { Dialog } from '../../../components/ui/Dialog';
import { useConfirmation } from '../../../components/ui/ConfirmationProvider';
import { useI18n } from '../../../i18n/useI18n';
import type { Effect, EffectGroup, Preset, PresetDestination, PresetGroup, Project } from '../../../project';
import { displayedToStoredProgram, presetDestinationOf, presetProgramRange, storedToDisplayedProgram } from '../../presets';
import { deleteEffectGroup, groupPath, initialCollapse, readInteger, rootGroups, validCc, withNewGroups } from '../model/library';
import { GroupTree } from './GroupTree';
import '../library.css';

export interface LibraryProps {
  targets: PresetDestination[];
  groups: PresetGroup[];
  presets: Preset[];
  effectGroups: EffectGroup[];
  effects: Effect[];
  initialTab: 'presets' | 'mods';
  onAddGroup: (name: string, destinationId: string, parentId: string | null) => void;
  onAddPreset: (name: string, program: number, groupId: string) => void;
  onDeletePreset: (id: string) => void;
  onPatchPreset: (id: string, changes: Partial<Omit<Preset, 'id'>>) => void;
  onRenameGroup: (id: string, name: string) => void;
  onMoveGroup: (id: string, destinationId: string) => void;
  onReorderGroups: (groups: PresetGroup[]) => void;
  onDeleteGroup: (id: string) => void;
  onModsChange: (effectGroups: EffectGroup[], effects: Effect[]) => void;
  onAuditionPreset: (preset: Preset) => void;
  onAuditionEffect: (effect: Effect) => void;
  onClose: () => void;
}

const HELP_TABS: [string, string, number, string][] = [
  ['rigcase', 'RIGCASE', 4, 'libraryHelpAmp'],
  ['neural', 'Neural DSP', 4, 'libraryHelpNeural'],
  ['thu', 'TH-U', 6, 'libraryHelpThu'],
  ['amplitube', 'AmpliTube 5', 4, 'libraryHelpAmplitube'],
  ['helix', 'Helix Native', 4, 'libraryHelpHelix'],
  ['guitarRig', 'Guitar Rig 7', 4, 'libraryHelpGuitarRig'],
  ['bias', 'BIAS FX 2', 4, 'libraryHelpBias'],
];

function useCollapse(groups: readonly PresetGroup[]) {
  const [flags, setFlags] = useState(() => initialCollapse(groups));
  const merged = withNewGroups(flags, groups);
  useEffect(() => {
    if (merged !== flags) setFlags(merged);
  }, [merged, flags]);
  return [
    merged,
    (id: string, collapsed: boolean) => setFlags((f) => ({ ...withNewGroups(f, groups), [id]: collapsed })),
  ] as const;
}

export function Library(props: LibraryProps) {
  const { t } = useI18n();
  const [tab, setTab] = useState(props.initialTab);
  const [help, setHelp] = useState(false);
  return (
    <Dialog title={t('library')} onClose={props.onClose} className="lib-dialog" bodyClassName="lib-body">
      <div className="lib-head">
        <div role="tablist" className="lib-tabs">
          <button type="button" role="tab" aria-selected={tab === 'presets'} onClick={() => setTab('presets')}>
            {t('tabPresets')} <span className="lib-count">{props.presets.length}</span>
          </button>
          <button type="button" role="tab" aria-selected={tab === 'mods'} onClick={() => setTab('mods')}>
            {t('tabMods')} <span className="lib-count">{props.effects.length}</span>
          </button>
        </div>
        <button
          type="button"
          className="compact"
          aria-label={t('libraryHelpTitle')}
          title={t('libraryHelpTitle')}
          onClick={() => setHelp(true)}
        >
          <AppIcon name="question" />
        </button>
        <button type="button" className="primary" onClick={props.onClose}>
          {t('done')}
        </button>
      </div>
      <div role="tabpanel">{tab === 'presets' ? <PresetsTab {...props} /> : <ModsTab {...props} />}</div>
      {help ? <LibraryHelp onClose={() => setHelp(false)} /> : null}
    </Dialog>
  );
}

function LibraryHelp({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  const [tab, setTab] = useState(HELP_TABS[0][0]);
  const [, , count, prefix] = HELP_TABS.find((h) => h[0] === tab)!;
  return (
    <Dialog title={t('libraryHelpTitle')} onClose={onClose} className="lib-help">
      <h3>{t('midiHelpFirst')}</h3>
      <p>{t('midiHelpConnection')}</p>
      <div role="tablist" aria-label={t('midiHelpChoosePlugin')} className="lib-help-tabs">
        {HELP_TABS.map(([key, label]) => (
          <button key={key} type="button" role="tab" aria-selected={tab === key} onClick={() => setTab(key)}>
            {label}
          </button>
        ))}
      </div>
      <ol role="tabpanel">
        {Array.from({ length: count }, (_, i) => (
          <li key={i}>{t(`${prefix}${i + 1}` as never)}</li>
        ))}
      </ol>
    </Dialog>
  );
}

function PresetsTab(p: LibraryProps) {
  const { t } = useI18n();
  const confirm = useConfirmation();
  const [collapsed, setCollapsed] = useCollapse(p.groups);
  const project = useMemo(() => ({ presetDestinations: p.targets, presetGroups: p.groups }) as Project, [p.targets, p.groups]);
  const midi = p.targets.filter((d) => d.kind === 'midi');
  const [name, setName] = useState('');
  const [groupId, setGroupId] = useState(p.groups[0]?.id ?? '');
  const [numberText, setNumberText] = useState('');
  const [rootName, setRootName] = useState('');
  const [rootDest, setRootDest] = useState(midi[0]?.id ?? '');
  const group = p.groups.find((g) => g.id === groupId);
  useEffect(() => {
    if (!group && p.groups.length > 0) {
      setGroupId(p.groups[0].id);
      setNumberText('');
    }
  }, [group, p.groups]);
  useEffect(() => {
    if (!midi.some((d) => d.id === rootDest) && midi[0]) setRootDest(midi[0].id);
  }, [midi, rootDest]);

  const destOfGroup = (id: string) => presetDestinationOf(project, { id: '', name: '', program: 1, group: id });
  const destination = group ? destOfGroup(group.id) : null;
  const [lo, hi] = presetProgramRange(destination);
  const typed = readInteger(numberText);
  const validNumber = typed !== null && typed >= lo && typed <= hi;
  const stored = validNumber ? displayedToStoredProgram(typed, destination) : null;
  const roots = rootGroups(p.groups);

  const renderItems = (gid: string) => (
    <ul className="lib-items">
      {p.presets
        .filter((x) => x.group === gid)
        .map((preset) => {
          const d = destOfGroup(preset.group);
          const [plo, phi] = presetProgramRange(d);
          return (
            <li key={preset.id} className="lib-item">
              <span className="lib-pc">PC</span>
              <input
                type="number"
                className="lib-program"
                aria-label={`PC: ${preset.name}`}
                title={`${d?.name || d?.portName || t('midiDestination')}: ${plo}–${phi}`}
                min={plo}
                max={phi}
                value={storedToDisplayedProgram(preset.program, d)}
                onChange={(e) => {
                  const v = readInteger(e.target.value);
                  if (v !== null) p.onPatchPreset(preset.id, { program: displayedToStoredProgram(v, d) });
                }}
              />
              <input
                className="lib-item-name"
                aria-label={t('presetNamePh')}
                value={preset.name}
                onChange={(e) => p.onPatchPreset(preset.id, { name: e.target.value })}
              />
              <select
                aria-label={t('presetGroup')}
                value={preset.group}
                onChange={(e) => p.onPatchPreset(preset.id, { group: e.target.value })}
              >
                {p.groups.map((g) => (
                  <option key={g.id} value={g.id}>
                    {groupPath(p.groups, g.id)}
                  </option>
                ))}
              </select>
              <input
                className="lib-note"
                placeholder={t('presetNote')}
                aria-label={t('presetNote')}
                value={preset.note ?? ''}
                onChange={(e) => p.onPatchPreset(preset.id, { note: e.target.value })}
              />
              <button
                type="button"
                className="compact"
                aria-label={`${t('audition')}: ${preset.name}`}
                title={t('audition')}
                onClick={() => p.onAuditionPreset(preset)}
              >
                <AppIcon name="audition" />
              </button>
              <button
                type="button"
                className="compact"
                aria-label={`${t('deletePreset')}: ${preset.name}`}
                title={t('deletePreset')}
                onClick={() =>
                  void confirm({ title: t('deletePreset'), name: preset.name, description: t('deletePresetWarning') }).then(
                    (ok) => ok && p.onDeletePreset(preset.id),
                  )
                }
              >
                <AppIcon name="delete" />
              </button>
            </li>
          );
        })}
    </ul>
  );

  return (
    <div className="lib-tab">
      {roots.length === 0 ? (
        <div className="lib-none">
          <p>{t('noRootGroups')}</p>
          <p>{midi.length > 0 ? t('noRootGroupsHint') : t('configureMidiDestinations')}</p>
        </div>
      ) : (
        <GroupTree
          groups={p.groups}
          items={p.presets}
          destinations={p.targets}
          collapsed={collapsed}
          onCollapse={setCollapsed}
          labels={{ destination: t('presetDestination'), count: t('presetsInGroup'), empty: t('emptyPresetGroup') }}
          renderItems={renderItems}
          onRename={p.onRenameGroup}
          onMoveDestination={p.onMoveGroup}
          onReorder={p.onReorderGroups}
          onAddSubgroup={(parent, n) => {
            p.onAddGroup(n, parent.targetId, parent.id);
            setCollapsed(parent.id, false);
          }}
          onDelete={(g) =>
            void confirm({
              title: t('deleteGroup'),
              name: g.name,
              description: roots.length === 1 && roots[0].id === g.id ? t('confirmDelLastPresetGroup') : t('confirmDelGroup'),
            }).then((ok) => ok && p.onDeleteGroup(g.id))
          }
        />
      )}
      {p.groups.length > 0 ? (
        <fieldset className="lib-form">
          <legend>{t('newPresetLbl')}</legend>
          <input
            placeholder={t('presetNamePh')}
            aria-label={t('presetNamePh')}
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && name.trim() && stored !== null && group) {
                p.onAddPreset(name.trim(), stored, group.id);
                setName('');
                setNumberText('');
              }
            }}
          />
          <select
            aria-label={t('presetGroup')}
            value={groupId}
            onChange={(e) => {
              setGroupId(e.target.value);
              setNumberText('');
            }}
          >
            {p.groups.map((g) => (
              <option key={g.id} value={g.id}>
                {groupPath(p.groups, g.id)}
              </option>
            ))}
          </select>
          <input
            className="lib-program"
            inputMode="numeric"
            placeholder={`PC ${lo}–${hi}`}
            aria-label={`PC ${lo}–${hi}`}
            value={numberText}
            onChange={(e) => setNumberText(e.target.value)}
          />
          <span className="lib-chip" title={t('devicePcNumberingHint')}>
            {(destination?.name || destination?.portName || t('noDestination')) + ` · PC ${lo}–${hi}`}
          </span>
          <button
            type="button"
            disabled={stored === null || !group}
            onClick={() =>
              stored !== null && group && p.onAuditionPreset({ id: '__preview__', name, program: stored, group: group.id })
            }
          >
            {t('checkPreset')}
          </button>
          <button
            type="button"
            disabled={!name.trim() || stored === null || !group}
            onClick={() => {
              if (stored === null || !group) return;
              p.onAddPreset(name.trim(), stored, group.id);
              setName('');
              setNumberText('');
            }}
          >
            {t('add')}
          </button>
        </fieldset>
      ) : null}
      <fieldset className="lib-form">
        <legend>{t('newRootGroupLbl')}</legend>
        <input
          placeholder={t('newGroupName')}
          aria-label={t('newGroupName')}
          value={rootName}
          onChange={(e) => setRootName(e.target.value)}
        />
        <select aria-label={t('presetDestination')} value={rootDest} onChange={(e) => setRootDest(e.target.value)}>
          {midi.map((d) => (
            <option key={d.id} value={d.id}>
              {d.name || d.portName}
            </option>
          ))}
        </select>
        <button
          type="button"
          disabled={!rootName.trim() || !rootDest}
          onClick={() => {
            p.onAddGroup(rootName.trim(), rootDest, null);
            setRootName('');
          }}
        >
          {t('add')}
        </button>
      </fieldset>
    </div>
  );
}

function ModsTab(p: LibraryProps) {
  const { t } = useI18n();
  const confirm = useConfirmation();
  const [collapsed, setCollapsed] = useCollapse(p.effectGroups);
  const midi = p.targets.filter((d) => d.kind === 'midi');
  const [sentId, setSentId] = useState<string | null>(null);
  const [name, setName] = useState('');
  const [ccText, setCcText] = useState('');
  const [groupId, setGroupId] = useState(p.effectGroups[0]?.id ?? '');
  const [rootName, setRootName] = useState('');
  const [rootDest, setRootDest] = useState(midi[0]?.id ?? '');
  useEffect(() => {
    if (!sentId) return;
    const timer = setTimeout(() => setSentId(null), 1400);
    return () => clearTimeout(timer);
  }, [sentId]);
  useEffect(() => {
    if (!p.effectGroups.some((g) => g.id === groupId) && p.effectGroups[0]) setGroupId(p.effectGroups[0].id);
  }, [p.effectGroups, groupId]);
  const roots = rootGroups(p.effectGroups);
  const patch = (id: string, changes: Partial<Effect>) =>
    p.onModsChange(
      p.effectGroups,
      p.effects.map((e) => (e.id === id ? { ...e, ...changes } : e)),
    );
  const cc = readInteger(ccText);
  const now = () => Date.now();

  const renderItems = (gid: string) => (
    <ul className="lib-items">
      {p.effects
        .filter((e) => e.group === gid)
        .map((fx) => (
          <li key={fx.id} className="lib-item">
            <input
              className="lib-item-name"
              placeholder={t('modNamePh')}
              aria-label={t('modNamePh')}
              value={fx.name}
              onChange={(e) => patch(fx.id, { name: e.target.value })}
            />
            <span className="lib-pc">{t('ccShort')}</span>
            <input
              type="number"
              className="lib-program"
              aria-label={`${t('ccShort')}: ${fx.name}`}
              min={0}
              max={127}
              value={fx.cc}
              onChange={(e) => patch(fx.id, { cc: Number(e.target.value) })}
            />
            <select aria-label={t('modGroup')} value={fx.group} onChange={(e) => patch(fx.id, { group: e.target.value })}>
              {p.effectGroups.map((g) => (
                <option key={g.id} value={g.id}>
                  {groupPath(p.effectGroups, g.id)}
                </option>
              ))}
            </select>
            <button
              type="button"
              disabled={!validCc(fx.cc)}
              onClick={() => {
                p.onAuditionEffect(fx);
                setSentId(fx.id);
              }}
            >
              {sentId === fx.id ? t('ccSent') : t('sendCcSignal')}
            </button>
            <button
              type="button"
              className="compact"
              aria-label={`${t('deleteMod')}: ${fx.name}`}
              onClick={() =>
                void confirm({ title: t('deleteMod'), name: fx.name }).then(
                  (ok) =>
                    ok &&
                    p.onModsChange(
                      p.effectGroups,
                      p.effects.filter((e) => e.id !== fx.id),
                    ),
                )
              }
            >
              <AppIcon name="delete" />
            </button>
          </li>
        ))}
    </ul>
  );

  return (
    <div className="lib-tab">
      {roots.length === 0 ? (
        <div className="lib-none">
          <p>{t('noModGroups')}</p>
          <p>{midi.length > 0 ? t('noModGroupsHint') : t('configureMidiDestinations')}</p>
        </div>
      ) : (
        <GroupTree
          groups={p.effectGroups}
          items={p.effects}
          destinations={p.targets}
          collapsed={collapsed}
          onCollapse={setCollapsed}
          labels={{ destination: t('modDestination'), count: t('modsInGroup'), empty: t('emptyModGroup') }}
          renderItems={renderItems}
          onRename={(id, n) =>
            p.onModsChange(
              p.effectGroups.map((g) => (g.id === id ? { ...g, name: n } : g)),
              p.effects,
            )
          }
          onMoveDestination={(id, d) =>
            p.onModsChange(
              p.effectGroups.map((g) => (g.id === id ? { ...g, targetId: d } : g)),
              p.effects,
            )
          }
          onReorder={(groups) => p.onModsChange(groups, p.effects)}
          onAddSubgroup={(parent, n) => {
            p.onModsChange(
              [...p.effectGroups, { id: `eg${now()}`, name: n, targetId: parent.targetId, parentId: parent.id }],
              p.effects,
            );
            setCollapsed(parent.id, false);
          }}
          onDelete={(g) =>
            void confirm({
              title: t('deleteGroup'),
              name: g.name,
              description: roots.length === 1 && roots[0].id === g.id ? t('confirmDelLastModGroup') : t('confirmDelModGroup'),
            }).then((ok) => {
              if (!ok) return;
              const next = deleteEffectGroup(p.effectGroups, p.effects, g.id);
              p.onModsChange(next.effectGroups, next.effects);
            })
          }
        />
      )}
      {p.effectGroups.length > 0 ? (
        <fieldset className="lib-form">
          <legend>{t('newModificationLbl')}</legend>
          <input
            placeholder={t('modNamePh')}
            aria-label={t('modNamePh')}
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
          <input
            className="lib-program"
            inputMode="numeric"
            placeholder="CC"
            aria-label="CC"
            value={ccText}
            onChange={(e) => setCcText(e.target.value)}
          />
          <select aria-label={t('modGroup')} value={groupId} onChange={(e) => setGroupId(e.target.value)}>
            {p.effectGroups.map((g) => (
              <option key={g.id} value={g.id}>
                {groupPath(p.effectGroups, g.id)}
              </option>
            ))}
          </select>
          <button
            type="button"
            disabled={!name.trim() || !validCc(cc) || !p.effectGroups.some((g) => g.id === groupId)}
            onClick={() => {
              if (!validCc(cc)) return;
              p.onModsChange(p.effectGroups, [...p.effects, { id: `fx${now()}`, name: name.trim(), cc, group: groupId }]);
              setName('');
              setCcText('');
            }}
          >
            {t('add')}
          </button>
        </fieldset>
      ) : null}
      <fieldset className="lib-form">
        <legend>{t('newRootModGroupLbl')}</legend>
        <input
          placeholder={t('newModGroupName')}
          aria-label={t('newModGroupName')}
          value={rootName}
          onChange={(e) => setRootName(e.target.value)}
        />
        <select aria-label={t('modDestination')} value={rootDest} onChange={(e) => setRootDest(e.target.value)}>
          {midi.map((d) => (
            <option key={d.id} value={d.id}>
              {d.name || d.portName}
            </option>
          ))}
        </select>
        <button
          type="button"
          disabled={!rootName.trim() || !rootDest}
          onClick={() => {
            p.onModsChange([...p.effectGroups, { id: `eg${now()}`, name: rootName.trim(), targetId: rootDest }], p.effects);
            setRootName('');
          }}
        >
          {t('add')}
        </button>
      </fieldset>
    </div>
  );
}
