import { useEffect, useRef, useState } from 'react';
import { useI18n } from '../../../i18n/useI18n';
import { TAP_RESET_MS, barLengthMs, beatLengthMs, clampBpm, lengthMsText, tapTempo, type Signature } from '../model/timeline';

const STEPS = [-5, -1, 1, 5] as const;

/** Tempo buttons, a slider and tap tempo; every result stays in 30..300. */
export function BpmControl({
  value,
  onChange,
  disabled,
}: {
  value: number;
  onChange: (bpm: number) => void;
  disabled?: boolean;
}) {
  const { t } = useI18n();
  const [taps, setTaps] = useState<number[]>([]);
  const clear = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (clear.current) clearTimeout(clear.current);
    },
    [],
  );

  const tap = () => {
    const result = tapTempo(taps, performance.now());
    setTaps(result.taps);
    if (result.bpm !== null) onChange(result.bpm);
    if (clear.current) clearTimeout(clear.current);
    clear.current = setTimeout(() => setTaps([]), TAP_RESET_MS);
  };

  return (
    <div className="bpm-control">
      <div className="bpm-row">
        {STEPS.slice(0, 2).map((step) => (
          <button
            key={step}
            type="button"
            className="compact"
            disabled={disabled}
            onClick={() => onChange(clampBpm(value + step))}
          >
            {`−${-step}`}
          </button>
        ))}
        <output className="bpm-value mono">{value}</output>
        {STEPS.slice(2).map((step) => (
          <button
            key={step}
            type="button"
            className="compact"
            disabled={disabled}
            onClick={() => onChange(clampBpm(value + step))}
          >
            {`+${step}`}
          </button>
        ))}
      </div>
      <input
        type="range"
        min={30}
        max={300}
        step={1}
        value={value}
        disabled={disabled}
        aria-label="BPM"
        onChange={(event) => onChange(clampBpm(Number(event.target.value)))}
      />
      <button
        type="button"
        className="bpm-tap"
        disabled={disabled}
        title={t('tapTempo')}
        aria-label={t('tapTempo')}
        onClick={tap}
      >
        {taps.length > 0 ? `${taps.length}×` : 'TAP'}
      </button>
    </div>
  );
}

export function TempoTiming({ bpm, sig }: { bpm: number; sig: Signature }) {
  const { t } = useI18n();
  const beat = lengthMsText(beatLengthMs(bpm, sig));
  const bar = lengthMsText(barLengthMs(bpm, sig));
  const ms = t('millisecondsShort');
  return (
    <p className="tempo-timing" aria-label={`${t('beatDuration')} ${beat} ${ms}, ${t('barDuration')} ${bar} ${ms}`}>
      <span>
        {`${t('beatDuration')} — 1/${sig[1]}`}: <span className="mono">{`${beat} ${ms}`}</span>
      </span>
      <span>
        {`${t('barDuration')} — ${sig[0]}/${sig[1]}`}: <span className="mono">{`${bar} ${ms}`}</span>
      </span>
    </p>
  );
}
