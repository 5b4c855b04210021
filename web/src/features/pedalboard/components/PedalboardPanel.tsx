import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { AppIcon } from '../../../components/ui/AppIcon';
import { RackScrews } from '../../../components/ui/RackScrews';
import { useCoveringFocus } from '../../../components/ui/useCoveringFocus';
import { useI18n } from '../../../i18n/useI18n';
import type { Effect, EffectGroup, PedalboardBank, Preset, PresetDestination, PresetGroup, Project } from '../../../project';
import { bankLabel } from '../../../project';
import { destinationLabel, effectsForPreset, presetDestinationOf } from '../../presets';
import { PresetPicker, displayNumberOf } from '../../presets-library';
import { SLOT_LETTERS, newPedalboardBank, stepIndex } from '../model/banks';
import '../pedalboard.css';

export interface BankLoadAnswer {
  key: string;
  ready: boolean;
  error: string;
  resident: number[] | null;
  unavailable: number[];
}

export interface PanelControllerCommand {
  id: number;
  action: string;
  trigger: string;
}

export interface PedalboardPanelProps {
  presets: Preset[];
  groups: PresetGroup[];
  targets: PresetDestination[];
  effectGroups: EffectGroup[];
  effects: Effect[];
  mode: 'classic' | 'banks';
  banks: PedalboardBank[];
  pad: string[];
  padMods: string[];
  controllerCommand: PanelControllerCommand | null;
  setBanks: (banks: PedalboardBank[]) => void;
  setPad: (pad: string[]) => void;
  setPadMods: (padMods: string[]) => void;
  onModeChange: (mode: 'classic' | 'banks') => void;
  sendPreset: (preset: Preset) => void | Promise<void>;
  sendControl: (cc: number, value: number, preset: Preset) => void | Promise<void>;
  /** Offered only while bank preloading is on. */
  loadBank?: (bank: PedalboardBank) => Promise<BankLoadAnswer>;
  bankLoaderRevision: string;
  activateLoadedSlot?: (slot: number) => Promise<boolean>;
  sendLoadedControl?: (cc: number, value: number) => Promise<boolean>;
  onClose: () => void;
}

type LoadStatus = 'idle' | 'loading' | 'ready' | 'partial' | 'fallback';

interface LoadState {
  bankId: string;
  loaderRevision: string;
  status: LoadStatus;
  error: string;
  residentSlots: number[];
  unavailableSlots: number[];
}

/** The preset's group and its ancestors, root first, blank names skipped. */
function folderPath(groups: readonly PresetGroup[], groupId: string): string {
  const byId = new Map(groups.map((g) => [g.id, g]));
  const names: string[] = [];
  const seen = new Set<string>();
  let group = byId.get(groupId);
  while (group && !seen.has(group.id)) {
    seen.add(group.id);
    if (group.name.trim()) names.unshift(group.name.trim());
    group = group.parentId ? byId.get(group.parentId) : undefined;
  }
  return names.join(' › ');
}

const filledSlots = (bank: PedalboardBank | undefined) =>
  (bank?.presetIds ?? []).slice(0, 4).flatMap((id, slot) => (typeof id === 'string' && id ? [slot] : []));

export function PedalboardPanel(props: PedalboardPanelProps) {
  const { presets, groups, targets, effectGroups, effects, mode, banks, pad, padMods, controllerCommand } = props;
  const { t } = useI18n();
  const project = useMemo(
    () => ({ presetDestinations: targets, presetGroups: groups, presets, effectGroups, effects }) as Project,
    [targets, groups, presets, effectGroups, effects],
  );
  const number = useMemo(() => displayNumberOf(targets, groups), [targets, groups]);
  const presetById = useMemo(() => new Map(presets.map((p) => [p.id, p])), [presets]);

  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [switches, setSwitches] = useState<Record<string, boolean>>({});
  const [editing, setEditing] = useState(() => mode === 'classic' && pad.length === 0 && padMods.length === 0);
  const [pickerFor, setPickerFor] = useState<'pad' | number | null>(null);
  const [modMenuOpen, setModMenuOpen] = useState(false);
  const [bankIndex, setBankIndex] = useState(0);
  const [activeSlot, setActiveSlot] = useState<number | null>(null);
  const [load, setLoad] = useState<LoadState | null>(null);

  const selected = selectedId ? (presetById.get(selectedId) ?? null) : null;
  const mods = useMemo(() => effectsForPreset(project, selected), [project, selected]);
  const modIds = mods.map((m) => m.id).join('\n');
  const pinned = padMods.flatMap((id) => mods.filter((m) => m.id === id));
  const addable = mods.filter((m) => !padMods.includes(m.id));

  // Switches of modifications the new preset does not have are forgotten.
  useEffect(() => {
    const ids = new Set(modIds.split('\n'));
    setSwitches((old) => Object.fromEntries(Object.entries(old).filter(([id]) => ids.has(id))));
    setModMenuOpen(false);
  }, [modIds]);

  const index = Math.min(bankIndex, Math.max(0, banks.length - 1));
  useLayoutEffect(() => {
    if (index !== bankIndex) setBankIndex(index);
  }, [index, bankIndex]);
  const bank = mode === 'banks' ? banks[index] : undefined;

  // Loading the current bank into the companion: only the newest request's answer counts.
  const requests = useRef(0);
  const bankSignature = bank
    ? JSON.stringify([
        bank.id,
        bank.presetIds.map((id) => (id ? [id, presetById.get(id)?.program, presetById.get(id)?.group] : null)),
      ])
    : '';
  const { loadBank, bankLoaderRevision } = props;
  const loaderRef = useRef(loadBank);
  loaderRef.current = loadBank;
  const hasLoader = !!loadBank;
  useEffect(() => {
    const request = ++requests.current;
    setActiveSlot(null);
    const current = bank;
    const loader = loaderRef.current;
    if (!current || !loader) {
      setLoad(
        current
          ? {
              bankId: current.id,
              loaderRevision: bankLoaderRevision,
              status: 'idle',
              error: '',
              residentSlots: [],
              unavailableSlots: [],
            }
          : null,
      );
      return;
    }
    const base = { bankId: current.id, loaderRevision: bankLoaderRevision };
    setLoad({ ...base, status: 'loading', error: '', residentSlots: [], unavailableSlots: [] });
    const filled = filledSlots(current);
    loader(current).then(
      (answer) => {
        if (request !== requests.current) return;
        const resident = answer.resident ?? [];
        const status: LoadStatus = answer.ready ? (resident.length >= filled.length ? 'ready' : 'partial') : 'fallback';
        setLoad({ ...base, status, error: answer.error, residentSlots: resident, unavailableSlots: answer.unavailable });
      },
      (error: unknown) => {
        if (request !== requests.current) return;
        const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
        setLoad({ ...base, status: 'fallback', error: text, residentSlots: [], unavailableSlots: filled });
      },
    );
    // The signature stands for the bank's content.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the bank is reloaded only when its content changes
  }, [bankSignature, bankLoaderRevision, hasLoader, mode]);

  const loadCurrent = load && bank && load.bankId === bank.id && load.loaderRevision === bankLoaderRevision ? load : null;
  const status: LoadStatus = loadCurrent?.status ?? (hasLoader && bank ? 'loading' : 'idle');
  const unavailable = loadCurrent?.unavailableSlots ?? [];
  const loaded = status === 'ready' || status === 'partial';

  const sendOff = (cc: number, preset: Preset) => {
    if (loaded && activeSlot !== null && props.sendLoadedControl) {
      void props.sendLoadedControl(cc, 0).then(
        (ok) => (ok ? undefined : props.sendControl(cc, 0, preset)),
        () => props.sendControl(cc, 0, preset),
      );
    } else {
      void props.sendControl(cc, 0, preset);
    }
  };

  const switchOffOthers = (next: Preset) => {
    if (!selected) return;
    const keep = new Set(effectsForPreset(project, next).map((m) => m.id));
    for (const [id, on] of Object.entries(switches)) {
      const fx = effects.find((e) => e.id === id);
      if (on && fx && !keep.has(id)) sendOff(fx.cc, selected);
    }
  };

  // ---- classic layout
  const stations = pad.flatMap((id) => (presetById.has(id) ? [presetById.get(id)!] : []));
  const pressStation = (p: Preset) => {
    if (!editing && selectedId === p.id) return;
    if (!editing) switchOffOthers(p);
    setSelectedId(p.id);
    if (!editing) void props.sendPreset(p);
  };
  const stepClassic = (step: number) => {
    if (editing || stations.length === 0) return;
    const at = stations.findIndex((p) => p.id === selectedId);
    const next = at < 0 ? (step > 0 ? 0 : stations.length - 1) : stepIndex(at, step, stations.length);
    pressStation(stations[next]);
  };

  // ---- banks layout
  const pressSlot = (slot: number) => {
    if (!bank) return;
    if (editing) {
      setPickerFor(slot);
      return;
    }
    if (status === 'loading' || unavailable.includes(slot)) return;
    const id = bank.presetIds[slot];
    const p = id ? presetById.get(id) : undefined;
    if (!p) return;
    switchOffOthers(p);
    const before = { selected: selectedId, active: activeSlot };
    setSelectedId(p.id);
    if (loaded && loadCurrent?.residentSlots.includes(slot) && props.activateLoadedSlot) {
      void props.activateLoadedSlot(slot).then(
        (ok) => {
          if (ok) {
            setActiveSlot(slot);
            return;
          }
          setSelectedId((now) => (now === p.id ? before.selected : now));
          setActiveSlot(before.active);
        },
        () => {
          setSelectedId((now) => (now === p.id ? before.selected : now));
          setActiveSlot(before.active);
        },
      );
    } else {
      setActiveSlot(null);
      void props.sendPreset(p);
    }
  };
  const choosePreset = (p: Preset) => {
    switchOffOthers(p);
    setSelectedId(p.id);
    setActiveSlot(null);
    void props.sendPreset(p);
  };

  const flip = (fx: Effect) => {
    if (editing || !selected) return;
    const on = !switches[fx.id];
    setSwitches((old) => ({ ...old, [fx.id]: on }));
    const value = on ? 127 : 0;
    if (mode === 'banks' && loaded && activeSlot !== null && props.sendLoadedControl) {
      void props.sendLoadedControl(fx.cc, value).then(
        (ok) => (ok ? undefined : props.sendControl(fx.cc, value, selected)),
        () => props.sendControl(fx.cc, value, selected),
      );
    } else {
      void props.sendControl(fx.cc, value, selected);
    }
  };

  // Each controller command is handled once.
  const seen = useRef(controllerCommand?.id ?? 0);
  const act = useRef<(command: PanelControllerCommand) => void>(() => {});
  act.current = (command) => {
    const { action } = command;
    if (mode === 'classic') {
      if (action === 'classic-prev' || action === 'classic-next') stepClassic(action === 'classic-next' ? 1 : -1);
    } else if (/^slot-[1-4]$/.test(action)) {
      if (!editing) pressSlot(Number(action.slice(5)) - 1);
    } else if (action === 'bank-prev' || action === 'bank-next') {
      setBankIndex((i) => stepIndex(Math.min(i, banks.length - 1), action === 'bank-next' ? 1 : -1, banks.length));
    }
    if (editing) return;
    if (action.startsWith('preset:')) {
      const p = presetById.get(action.slice(7));
      if (p) (mode === 'classic' ? pressStation : choosePreset)(p);
    } else if (action.startsWith('effect:')) {
      const fx = mods.find((m) => m.id === action.slice(7));
      if (fx) flip(fx);
    }
  };
  useEffect(() => {
    if (!controllerCommand || controllerCommand.id <= seen.current) return;
    seen.current = controllerCommand.id;
    act.current(controllerCommand);
  }, [controllerCommand]);

  const destinationText = (p: Preset) => destinationLabel(presetDestinationOf(project, p)) || t('noDestination');
  const bankName = bank ? bankLabel(bank.name || `Банк ${index + 1}`, t('bank')) : '';
  const filled = filledSlots(bank).length;

  const modRack = (
    <section className="pb-mods rack-panel" aria-label={t('tabMods')}>
      <RackScrews />
      <header className="pb-mods-head">
        <span className="pb-label">{t('tabMods')}</span>
        <span className="pb-mods-preset">
          {selected ? `${selected.name} — ${destinationText(selected)}` : t('choosePresetForPadMods')}
        </span>
      </header>
      {selected ? (
        <ul className="pb-mod-list">
          {pinned.map((fx) => (
            <li key={fx.id} className="pb-mod">
              <button
                type="button"
                className={`pb-mod-switch${switches[fx.id] ? ' is-on' : ''}`}
                aria-pressed={!!switches[fx.id]}
                disabled={editing}
                onClick={() => flip(fx)}
              >
                <span className="pb-mod-cc">CC{fx.cc}</span>
                <span className="pb-mod-name">{fx.name || '—'}</span>
                <span className="pb-mod-state">{switches[fx.id] ? t('on2') : t('off2')}</span>
              </button>
              {editing ? (
                <button
                  type="button"
                  className="compact"
                  aria-label={`${t('delete')}: ${fx.name || `CC${fx.cc}`}`}
                  onClick={() => props.setPadMods(padMods.filter((id) => id !== fx.id))}
                >
                  <AppIcon name="delete" />
                </button>
              ) : null}
            </li>
          ))}
          {pinned.length === 0 && !editing ? <li className="pb-empty">{t('noPinnedModsForPort')}</li> : null}
          {editing ? (
            <li className="pb-mod-add">
              <button type="button" aria-expanded={modMenuOpen} onClick={() => setModMenuOpen((o) => !o)}>
                <AppIcon name="add" /> {t('addMod')}
              </button>
              {modMenuOpen ? (
                <ul className="pb-mod-menu" role="menu">
                  {addable.length === 0 ? <li className="pb-empty">{t('noModsForPresetPort')}</li> : null}
                  {addable.map((fx) => (
                    <li key={fx.id}>
                      <button
                        type="button"
                        role="menuitem"
                        onClick={() => {
                          props.setPadMods([...padMods, fx.id]);
                          setModMenuOpen(false);
                        }}
                      >
                        {(fx.name || '—') + ' — CC' + fx.cc}
                      </button>
                    </li>
                  ))}
                </ul>
              ) : null}
            </li>
          ) : null}
        </ul>
      ) : null}
    </section>
  );

  // The board covers the editor: the keyboard stays on it, and Escape reaches it from the start.
  const overlay = useRef<HTMLDivElement>(null);
  useCoveringFocus(overlay);

  const pickerValue = pickerFor === null || pickerFor === 'pad' ? null : (bank?.presetIds[pickerFor] ?? null);

  return (
    <div
      ref={overlay}
      className="pb-overlay"
      role="dialog"
      aria-modal="true"
      aria-label={t('pedalboard')}
      tabIndex={-1}
      onKeyDown={(e) => e.key === 'Escape' && pickerFor === null && props.onClose()}
    >
      <header className="pb-toolbar rack-panel">
        <span className="pb-title">{t('pedalboard')}</span>
        <div className="pb-layout" role="group" aria-label={t('pedalboardLayout')}>
          {(['classic', 'banks'] as const).map((m) => (
            <button
              key={m}
              type="button"
              aria-pressed={mode === m}
              className={mode === m ? 'is-active' : undefined}
              onClick={() => mode !== m && props.onModeChange(m)}
            >
              {m === 'classic' ? t('pedalboardClassic') : t('pedalboardBanks')}
            </button>
          ))}
        </div>
        <button
          type="button"
          aria-pressed={editing}
          className={editing ? 'is-active' : undefined}
          onClick={() => setEditing((e) => !e)}
        >
          <AppIcon name="edit" /> {t('editLib')}
        </button>
        <button type="button" className="pb-exit" onClick={props.onClose}>
          <AppIcon name="close" /> {t('exit')}
        </button>
      </header>

      {mode === 'classic' ? (
        <div className="pb-body pb-classic">
          <section className="pb-display rack-panel" aria-live="polite">
            <RackScrews />
            {selected ? (
              <>
                <div className="pb-display-name">{selected.name}</div>
                <div className="pb-display-meta">{`PC${number(selected)} — ${destinationText(selected)}`}</div>
                <div className="pb-display-path">{folderPath(groups, selected.group) || t('tabPresets')}</div>
                {selected.note ? <div className="pb-display-note">{selected.note}</div> : null}
              </>
            ) : (
              <>
                <div className="pb-display-name">—</div>
                <div className="pb-display-meta">{t('choosePresetForPadMods')}</div>
              </>
            )}
          </section>
          <ul className="pb-stations">
            {stations.map((p) => (
              <li key={p.id} className="pb-station-cell">
                <button
                  type="button"
                  className={`pb-station${p.id === selectedId ? ' is-active' : ''}`}
                  aria-pressed={p.id === selectedId}
                  onClick={() => pressStation(p)}
                >
                  <span className="pb-station-led" aria-hidden="true" />
                  <span className="pb-station-name">{p.name}</span>
                  <span className="pb-station-pc">PC{number(p)}</span>
                </button>
                {editing ? (
                  <button
                    type="button"
                    className="compact pb-station-delete"
                    aria-label={`${t('delete')}: ${p.name}`}
                    onClick={() => props.setPad(pad.filter((id) => id !== p.id))}
                  >
                    <AppIcon name="delete" />
                  </button>
                ) : null}
              </li>
            ))}
            {editing ? (
              <li className="pb-station-cell">
                <button type="button" className="pb-station pb-station-add" onClick={() => setPickerFor('pad')}>
                  <AppIcon name="add" />
                  <span className="pb-station-name">{t('addPreset')}</span>
                </button>
              </li>
            ) : null}
          </ul>
          {stations.length === 0 && !editing ? <p className="pb-empty">{t('padEmpty')}</p> : null}
          {modRack}
        </div>
      ) : (
        <div className="pb-body pb-banks">
          <section className="pb-bank rack-panel">
            <RackScrews />
            <button
              type="button"
              className="pb-nav"
              aria-label={t('controllerBankPrev')}
              disabled={index <= 0}
              onClick={() => setBankIndex(index - 1)}
            >
              ‹
            </button>
            <div className="pb-bank-display" aria-live="polite">
              {editing && bank ? (
                <input
                  className="pb-bank-name-input"
                  aria-label={t('bank')}
                  value={bank.name}
                  onChange={(e) => props.setBanks(banks.map((b, i) => (i === index ? { ...b, name: e.target.value } : b)))}
                />
              ) : (
                <div className="pb-bank-name">{bankName}</div>
              )}
              <div className="pb-bank-counter">{`${t('bank')} ${index + 1} / ${banks.length}`}</div>
              <div className="pb-bank-line">{selected ? selected.name : `${filled} / 4`}</div>
              <div className={`pb-bank-status is-${status}`} data-status={status}>
                {loadCurrent?.error ? loadCurrent.error : null}
              </div>
            </div>
            <button
              type="button"
              className="pb-nav"
              aria-label={t('controllerBankNext')}
              disabled={index >= banks.length - 1}
              onClick={() => setBankIndex(index + 1)}
            >
              ›
            </button>
            {editing ? (
              <div className="pb-bank-edit">
                <button
                  type="button"
                  onClick={() => {
                    props.setBanks([...banks, newPedalboardBank(banks.length)]);
                    setBankIndex(banks.length);
                  }}
                >
                  <AppIcon name="add" /> {t('addBank')}
                </button>
                <button
                  type="button"
                  disabled={banks.length <= 1}
                  onClick={() => {
                    props.setBanks(banks.filter((_, i) => i !== index));
                    setBankIndex(Math.max(0, index - 1));
                  }}
                >
                  <AppIcon name="delete" /> {t('deleteBank')}
                </button>
              </div>
            ) : null}
          </section>
          <ul className="pb-slots">
            {SLOT_LETTERS.map((letter, slot) => {
              const id = bank?.presetIds[slot] ?? null;
              const p = id ? presetById.get(id) : undefined;
              const blocked = !editing && !!p && (status === 'loading' || unavailable.includes(slot));
              const active = !!p && p.id === selectedId && (activeSlot === null || activeSlot === slot);
              return (
                <li key={letter} className="pb-slot-cell">
                  <button
                    type="button"
                    className={`pb-slot${active ? ' is-active' : ''}${p ? '' : ' is-empty'}`}
                    aria-label={`${t('controllerSlotA').replace('A', letter)}${p ? `: ${p.name}` : ''}`}
                    aria-pressed={active}
                    disabled={blocked || (!editing && !p)}
                    title={!editing && p && unavailable.includes(slot) ? t('loadedBankSlotUnavailable') : undefined}
                    onClick={() => pressSlot(slot)}
                  >
                    <span className="pb-slot-letter">{letter}</span>
                    {p ? (
                      <>
                        <span className="pb-slot-name">{p.name}</span>
                        <span className="pb-slot-meta">{`PC${number(p)} — ${destinationText(p)}`}</span>
                        <span className="pb-slot-path">{folderPath(groups, p.group)}</span>
                        {p.note ? <span className="pb-slot-note">{p.note}</span> : null}
                      </>
                    ) : (
                      <span className="pb-slot-name pb-slot-empty">{editing ? t('assignPreset') : t('emptySlot')}</span>
                    )}
                  </button>
                  {editing && id ? (
                    <button
                      type="button"
                      className="compact pb-slot-delete"
                      aria-label={`${t('delete')}: ${letter}`}
                      onClick={() =>
                        props.setBanks(
                          banks.map((b, i) =>
                            i === index ? { ...b, presetIds: b.presetIds.map((x, s) => (s === slot ? null : x)) } : b,
                          ),
                        )
                      }
                    >
                      <AppIcon name="delete" />
                    </button>
                  ) : null}
                </li>
              );
            })}
          </ul>
          {modRack}
        </div>
      )}

      {pickerFor !== null ? (
        <PresetPicker
          targets={targets}
          groups={groups}
          presets={presets}
          value={pickerValue}
          onAudition={(p) => void props.sendPreset(p)}
          onClose={() => setPickerFor(null)}
          onPick={(presetId) => {
            if (pickerFor === 'pad') {
              if (presetId && !pad.includes(presetId)) props.setPad([...pad, presetId]);
            } else if (bank) {
              props.setBanks(
                banks.map((b, i) =>
                  i === index
                    ? { ...b, presetIds: [0, 1, 2, 3].map((s) => (s === pickerFor ? presetId : (b.presetIds[s] ?? null))) }
                    : b,
                ),
              );
            }
          }}
        />
      ) : null}
    </div>
  );
}
