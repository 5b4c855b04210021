import { useState, type KeyboardEvent } from 'react';
import { useI18n } from '../../../i18n/useI18n';
import {
  DEFAULT_SHORTCUTS,
  EDITOR_ONLY_ACTIONS,
  SHORTCUT_ACTIONS,
  SHORTCUT_LABELS,
  formatShortcut,
  isAssignable,
  saveShortcuts,
  shortcutFromEvent,
  type ShortcutAction,
  type ShortcutBindings,
} from '../model/shortcuts';
import { setShortcutBindings, useShortcutBindings } from '../model/currentSettings';

interface Props {
  /** The page's current bindings unless given. */
  bindings?: ShortcutBindings;
  /** Makes the bindings current at once; the page's by default. */
  onChange?: (bindings: ShortcutBindings) => void;
  save?: (bindings: ShortcutBindings) => boolean;
}

const LONE_MODIFIERS = ['Shift', 'Control', 'Alt', 'Meta'];

function conflictText(combination: string, label: string, lang: 'ru' | 'en'): string {
  const keys = formatShortcut(combination, lang);
  return lang === 'ru' ? `${keys} уже назначено на «${label}»` : `${keys} is already assigned to “${label}”`;
}

/** The rebinding pane: press a row's key button, then the new combination. */
export function KeyboardShortcutsPane({ bindings: given, onChange = setShortcutBindings, save = saveShortcuts }: Props) {
  const current = useShortcutBindings();
  const bindings = given ?? current;
  const { t, lang } = useI18n();
  const [capturing, setCapturing] = useState<ShortcutAction | null>(null);
  const [status, setStatus] = useState('');

  const commit = (next: ShortcutBindings) => {
    setCapturing(null);
    onChange(next);
    setStatus(save(next) ? '' : t('shortcutSaveError'));
  };

  const onCaptureKey = (action: ShortcutAction) => (event: KeyboardEvent<HTMLButtonElement>) => {
    if (capturing !== action || event.key === 'Tab') return;
    event.preventDefault();
    event.stopPropagation();
    if (event.key === 'Escape') {
      setCapturing(null);
      setStatus('');
      return;
    }
    if (event.repeat || LONE_MODIFIERS.includes(event.key)) return;
    const combination = shortcutFromEvent(event.nativeEvent);
    if (!isAssignable(combination)) {
      setStatus(t('shortcutUnavailable'));
      return;
    }
    const other = SHORTCUT_ACTIONS.find((a) => a !== action && bindings[a] === combination);
    if (other) {
      setStatus(conflictText(combination, t(SHORTCUT_LABELS[other]), lang));
      return;
    }
    commit({ ...bindings, [action]: combination });
  };

  const statusLine = status ? (
    <p className="shortcut-status" role="status">
      {status}
    </p>
  ) : null;
  const allDefault = SHORTCUT_ACTIONS.every((a) => bindings[a] === DEFAULT_SHORTCUTS[a]);

  return (
    <section className="shortcut-pane" aria-labelledby="shortcut-pane-title">
      <h3 id="shortcut-pane-title">{t('keyboardShortcuts')}</h3>
      {capturing === null ? statusLine : null}
      <ul className="shortcut-rows">
        {SHORTCUT_ACTIONS.map((action) => {
          const binding = bindings[action];
          const label = t(SHORTCUT_LABELS[action]);
          return (
            <li key={action} className="shortcut-row">
              <span className="shortcut-label">
                {label}
                {EDITOR_ONLY_ACTIONS.includes(action) ? (
                  <small className="shortcut-scope">{t('shortcutEditorOnly')}</small>
                ) : null}
              </span>
              <button
                type="button"
                className={capturing === action ? 'shortcut-key is-capturing' : 'shortcut-key'}
                aria-label={`${label}: ${binding ? formatShortcut(binding, lang) : t('shortcutUnassigned')}`}
                aria-pressed={capturing === action}
                onClick={(event) => {
                  event.currentTarget.focus();
                  setStatus('');
                  setCapturing(capturing === action ? null : action);
                }}
                onBlur={() => setCapturing((c) => (c === action ? null : c))}
                onKeyDown={onCaptureKey(action)}
              >
                {capturing === action ? (
                  t('shortcutPress')
                ) : binding ? (
                  <kbd>{formatShortcut(binding, lang)}</kbd>
                ) : (
                  t('shortcutUnassigned')
                )}
              </button>
              <button
                type="button"
                className="shortcut-clear"
                aria-label={`${t('shortcutClear')}: ${label}`}
                title={t('shortcutClear')}
                disabled={binding === null}
                onClick={() => commit({ ...bindings, [action]: null })}
              >
                ×
              </button>
              {capturing === action ? statusLine : null}
            </li>
          );
        })}
      </ul>
      <button type="button" className="shortcut-defaults" disabled={allDefault} onClick={() => commit({ ...DEFAULT_SHORTCUTS })}>
        {t('shortcutDefaults')}
      </button>
    </section>
  );
}
