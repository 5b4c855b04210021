import { useI18n } from '../../i18n/useI18n';

/** A MIDI port choice; a stored port that is not listed now stays chosen, marked as missing. */
export function PortSelect({
  value,
  ports,
  onChange,
}: {
  value: string;
  ports: readonly string[];
  onChange: (port: string) => void;
}) {
  const { t } = useI18n();
  return (
    <select value={value} onChange={(e) => onChange(e.target.value)}>
      <option value="">— {t('selectMidiPort')} —</option>
      {value && !ports.includes(value) ? (
        <option value={value}>
          {value} ({t('portMissing')})
        </option>
      ) : null}
      {ports.map((port) => (
        <option key={port} value={port}>
          {port}
        </option>
      ))}
    </select>
  );
}
