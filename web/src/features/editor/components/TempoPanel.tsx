import type { ReactNode } from 'react';
import { useI18n } from '../../../i18n/useI18n';
import type { Signature } from '../model/timeline';
import { BpmControl, TempoTiming } from './BpmControl';

const NUMERATORS = Array.from({ length: 13 }, (_v, i) => i + 1);
const DENOMINATORS = [2, 4, 8, 16];

/** "bpm — n/d", as the tempo keys show it. */
export const tempoText = (bpm: number, sig: Signature) => `${bpm} — ${sig[0]}/${sig[1]}`;

interface Props {
  title: string;
  bpm: number;
  sig: Signature;
  onBpm: (bpm: number) => void;
  onSig: (sig: [number, number]) => void;
  /** What follows the readout: the count-in of a song, the reset of a block. */
  children?: ReactNode;
}

/** Tempo, meter and their lengths: the song's in the head, a block's in the block details. */
export function TempoPanel({ title, bpm, sig, onBpm, onSig, children }: Props) {
  const { t } = useI18n();
  return (
    <>
      <h3>{title}</h3>
      <BpmControl value={bpm} onChange={onBpm} />
      <div className="editor-popover-row">
        <span>{t('meter')}</span>
        <select aria-label={`${t('meter')} 1`} value={sig[0]} onChange={(event) => onSig([Number(event.target.value), sig[1]])}>
          {NUMERATORS.map((n) => (
            <option key={n} value={n}>
              {n}
            </option>
          ))}
        </select>
        <span>/</span>
        <select aria-label={`${t('meter')} 2`} value={sig[1]} onChange={(event) => onSig([sig[0], Number(event.target.value)])}>
          {DENOMINATORS.map((n) => (
            <option key={n} value={n}>
              {n}
            </option>
          ))}
        </select>
      </div>
      <TempoTiming bpm={bpm} sig={sig} />
      {children}
    </>
  );
}
