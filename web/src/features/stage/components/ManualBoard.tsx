// The manual pedalboard of a song in pedalboard mode: banks of four slots (or the classic list)
// and the chosen preset's switches.

import { useI18n } from '../../../i18n/useI18n';
import { bankLabel, projectBanks, type Project } from '../../../project';
import type { StageBoardPort } from '../model/stageRuntime';
import { SLOT_LETTERS, isClassic, padPresets, type BoardChoice } from '../model/manualBoard';

export interface ManualBoardProps {
  project: Project;
  board: BoardChoice;
  bank: ReturnType<StageBoardPort['bank']>;
  mods: ReturnType<StageBoardPort['mods']>;
  /** The initial pedalboard preset is being prepared: the switches wait. */
  preparing: boolean;
  onBankStep: (step: number) => void;
  onSlot: (slot: number) => void;
  onPreset: (presetId: string) => void;
  onMod: (effectId: string) => void;
}

export function ManualBoard({ project, board, bank, mods, preparing, onBankStep, onSlot, onPreset, onMod }: ManualBoardProps) {
  const { t } = useI18n();
  const nameOf = (id: string | null) => project.presets.find((p) => p.id === id)?.name;
  const classic = isClassic(project);
  const banks = projectBanks(project);
  const current = banks[board.bankIndex];
  const stations = classic ? padPresets(project) : [];

  return (
    <div className="pf-board">
      {classic ? (
        <>
          <p className="pf-board-head">
            <span>{t('pedalboardClassic')}</span>
            <span>
              {stations.length} {t('presetsShort')}
            </span>
          </p>
          {stations.length === 0 ? <p className="pf-board-empty">{t('padEmpty')}</p> : null}
          <div className="pf-board-pad">
            {stations.map((id) => (
              <button key={id} type="button" aria-pressed={board.presetId === id} onClick={() => onPreset(id)}>
                {nameOf(id)}
              </button>
            ))}
          </div>
        </>
      ) : (
        <>
          <p className="pf-board-head">
            <button type="button" onClick={() => onBankStep(-1)}>
              {t('previousShort')}
            </button>
            <span className="pf-board-bank" title={current ? bankLabel(current.name, t('bank')) : undefined}>
              {current ? bankLabel(current.name, t('bank')) : `${t('bank')} ${board.bankIndex + 1}`}
            </span>
            <span title={bank.error ?? undefined}>
              {board.bankIndex + 1}/{Math.max(1, banks.length)}
            </span>
            <button type="button" onClick={() => onBankStep(1)}>
              {t('nextShort')}
            </button>
          </p>
          <div className="pf-board-slots">
            {SLOT_LETTERS.map((letter, slot) => {
              const id = current?.presetIds[slot] ?? null;
              const name = nameOf(id);
              const unavailable = bank.unavailable.includes(slot);
              return (
                <button
                  key={letter}
                  type="button"
                  className={id !== null && board.presetId === id ? 'pf-slot is-active' : 'pf-slot'}
                  aria-pressed={id !== null && board.presetId === id}
                  disabled={!name || unavailable}
                  title={unavailable ? t('loadedBankSlotUnavailable') : undefined}
                  onClick={() => onSlot(slot)}
                >
                  <span className="pf-slot-letter">{letter}</span>
                  <span>{name ?? t('emptySlot')}</span>
                </button>
              );
            })}
          </div>
        </>
      )}
      {mods.length > 0 ? (
        <div className="pf-board-mods" role="group" aria-label={t('tabMods')}>
          <span className="pf-board-mods-title">{t('tabMods')}</span>
          {mods.map((mod) => (
            <button
              key={mod.id}
              type="button"
              aria-pressed={!!board.mods[mod.id]}
              disabled={preparing || bank.loading}
              onClick={() => onMod(mod.id)}
            >
              CC{mod.cc} {mod.name || `CC${mod.cc}`} {board.mods[mod.id] ? t('on2') : t('off2')}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
