import { useI18n } from '../../../i18n/useI18n';
import type { BlockEditMode } from '../../../persistence';
import {
  clampBlockEnd,
  clampBlockStart,
  clockText,
  measuredBars,
  measuredBarsText,
  stepSeconds,
  type Signature,
} from '../model/timeline';

export interface PreciseBlockPanelProps {
  name: string;
  start: number;
  end: number;
  lowestStart: number;
  highestEnd: number;
  bars: number;
  bpm: number;
  sig: Signature;
  mode: BlockEditMode;
  endMovable: boolean;
  onStart: (seconds: number) => void;
  onEnd: (seconds: number) => void;
  onBars: (bars: number) => void;
  onClose: () => void;
}

const MS_STEPS = [-50, -10, 10, 50] as const;
const BAR_STEPS = [-4, -1, 1, 4] as const;
const signed = (n: number) => (n > 0 ? `+${n}` : `−${-n}`);

function TimeField({
  label,
  value,
  disabled,
  onChange,
}: {
  label: string;
  value: number;
  disabled?: boolean;
  onChange: (v: number) => void;
}) {
  const { t } = useI18n();
  return (
    <div className="precise-field" role="group" aria-label={label}>
      <span>{label}</span>
      <span className="mono">{clockText(value, 2)}</span>
      <input
        type="number"
        step={1}
        aria-label={`${label}, ${t('millisecondsShort')}`}
        value={Math.round(value * 1000)}
        disabled={disabled}
        onChange={(event) => {
          if (event.target.value.trim() !== '') onChange(Number(event.target.value) / 1000);
        }}
      />
      <span>{t('millisecondsShort')}</span>
      <div className="precise-steps">
        {MS_STEPS.map((step) => (
          <button
            key={step}
            type="button"
            className="compact"
            disabled={disabled}
            aria-label={`${label} ${signed(step)}`}
            onClick={() => onChange(stepSeconds(value, step))}
          >
            {signed(step)}
          </button>
        ))}
      </div>
    </div>
  );
}

/** Exact start and end of one block, in milliseconds or in whole bars. */
export function PreciseBlockPanel(props: PreciseBlockPanelProps) {
  const { t } = useI18n();
  const { start, end, mode } = props;
  const setStart = (v: number) => props.onStart(clampBlockStart(v, props.lowestStart, end));
  const setEnd = (v: number) => props.onEnd(clampBlockEnd(v, start, props.highestEnd));
  const setBars = (v: number) => props.onBars(Math.max(1, Math.round(v)));
  const measured = measuredBars(start, end, props.bpm, props.sig);

  return (
    <section className="precise-panel rack-panel" aria-label={`${t('preciseBlock')} — ${props.name}`}>
      <div className="precise-head">
        <h3>{`${t('preciseBlock')} — ${props.name}`}</h3>
        <span className="mono">{`${(end - start).toFixed(2)} c`}</span>
        <span className="badge">{mode === 'bars' ? t('bars') : t('millisecondsShort')}</span>
        <button type="button" className="compact" aria-label={t('close')} onClick={props.onClose}>
          ×
        </button>
      </div>
      {mode === 'milliseconds' ? (
        <div className="precise-body">
          <TimeField label={t('startTime')} value={start} onChange={setStart} />
          <TimeField label={t('endTime')} value={end} disabled={!props.endMovable} onChange={setEnd} />
        </div>
      ) : (
        <div className="precise-body" role="group" aria-label={t('blockLengthBars')}>
          <span>{t('blockLengthBars')}</span>
          <span className="mono">{`≈ ${measuredBarsText(measured)}`}</span>
          {BAR_STEPS.map((step) => (
            <button key={step} type="button" className="compact" onClick={() => setBars(props.bars + step)}>
              {signed(step)}
            </button>
          ))}
          <input
            type="number"
            min={1}
            aria-label={t('blockLengthBars')}
            value={props.bars}
            onChange={(event) => {
              if (event.target.value.trim() !== '') setBars(Number(event.target.value));
            }}
          />
          <span>{t('barsShort')}</span>
        </div>
      )}
    </section>
  );
}
