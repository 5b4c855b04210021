import { useI18n } from '../../../i18n/useI18n';
import { UI_SCALES, UI_SCALE_LABELS, type UiScale } from '../../shortcuts';

const TEXT = {
  ru: { title: 'Приложение', size: 'Размер интерфейса' },
  en: { title: 'Application', size: 'Interface size' },
} as const;

export function SystemTab({ uiScale, onUiScaleChange }: { uiScale: UiScale; onUiScaleChange: (scale: UiScale) => void }) {
  const { t, lang, setLang } = useI18n();
  const text = TEXT[lang];
  return (
    <div className="settings-system">
      <h3>{text.title}</h3>
      <label className="settings-field">
        <span>{text.size}</span>
        <select value={uiScale} onChange={(e) => onUiScaleChange(e.target.value as UiScale)}>
          {UI_SCALES.map((scale) => (
            <option key={scale} value={scale}>
              {UI_SCALE_LABELS[scale][lang]}
            </option>
          ))}
        </select>
      </label>
      <div className="settings-field" role="group" aria-label={t('language')}>
        <span>{t('language')}</span>
        <div className="settings-language">
          {(['ru', 'en'] as const).map((code) => (
            <button
              key={code}
              type="button"
              aria-pressed={lang === code}
              className={lang === code ? 'is-active' : undefined}
              onClick={() => setLang(code)}
            >
              {code.toUpperCase()}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
