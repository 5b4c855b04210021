import { useI18n } from '../../../i18n/useI18n';
import type { OffsetUnit } from '../model/timeline';

const UNITS: readonly [OffsetUnit, 'millisecondsShort' | 'beatOffsetUnit' | 'barOffsetUnit'][] = [
  ['ms', 'millisecondsShort'],
  ['beats', 'beatOffsetUnit'],
  ['bars', 'barOffsetUnit'],
];

export function OffsetUnitSwitch({ unit, onChange }: { unit: OffsetUnit; onChange: (unit: OffsetUnit) => void }) {
  const { t } = useI18n();
  return (
    <div className="segmented" role="group" aria-label={t('offsetUnits')}>
      {UNITS.map(([value, key]) => (
        <button key={value} type="button" className="compact" aria-pressed={unit === value} onClick={() => onChange(value)}>
          {t(key)}
        </button>
      ))}
    </div>
  );
}
