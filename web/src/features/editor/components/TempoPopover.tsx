import { useEffect, useState } from 'react';
import { useHoverLeaveClose } from '../../../components/ui/hoverLeaveClose';
import { useI18n } from '../../../i18n/useI18n';
import { BpmControl, TempoTiming } from './BpmControl';

export const HEAD_POPOVER_CLOSE_MS = 1600;
const NUMERATORS = Array.from({ length: 13 }, (_v, i) => i + 1);
const DENOMINATORS = [2, 4, 8, 16];
const CLICKS = Array.from({ length: 16 }, (_v, i) => i + 1);

interface Props {
  bpm: number;
  sig: [number, number];
  precount: boolean;
  precountClicks: number;
  disabled: boolean;
  onBpm: (bpm: number) => void;
  onSig: (sig: [number, number]) => void;
  onPrecount: (on: boolean) => void;
  onPrecountClicks: (clicks: number) => void;
}

/** The song's tempo, meter and count-in, behind the head's tempo button. */
export function TempoPopover(props: Props) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const hover = useHoverLeaveClose(() => setOpen(false), HEAD_POPOVER_CLOSE_MS);
  const { bpm, sig, disabled } = props;

  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setOpen(false);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [open]);

  return (
    <div className="editor-popover-host" onMouseEnter={hover.onMouseEnter} onMouseLeave={open ? hover.onMouseLeave : undefined}>
      <button
        type="button"
        className="compact editor-tempo-key"
        aria-expanded={open}
        disabled={disabled}
        title={t('trackTempo')}
        onClick={() => setOpen(!open)}
      >
        {`${bpm} — ${sig[0]}/${sig[1]}`}
      </button>
      {open ? (
        <div className="editor-popover" role="group" aria-label={t('trackTempo')}>
          <h3>{t('trackTempo')}</h3>
          <BpmControl value={bpm} onChange={props.onBpm} />
          <div className="editor-popover-row">
            <span>{t('meter')}</span>
            <select aria-label={`${t('meter')} 1`} value={sig[0]} onChange={(event) => props.onSig([Number(event.target.value), sig[1]])}>
              {NUMERATORS.map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
            <span>/</span>
            <select aria-label={`${t('meter')} 2`} value={sig[1]} onChange={(event) => props.onSig([sig[0], Number(event.target.value)])}>
              {DENOMINATORS.map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
          </div>
          <TempoTiming bpm={bpm} sig={sig} />
          <div className="editor-popover-row">
            <label className="switch-row">
              <input type="checkbox" role="switch" checked={props.precount} onChange={(event) => props.onPrecount(event.target.checked)} />
              <span>{t('precount')}</span>
            </label>
            <select
              aria-label={t('precountClicks')}
              value={props.precountClicks}
              disabled={!props.precount}
              onChange={(event) => props.onPrecountClicks(Number(event.target.value))}
            >
              {CLICKS.map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
          </div>
        </div>
      ) : null}
    </div>
  );
}
