import { useI18n } from '../../../i18n/useI18n';
import type { CompanionState } from '../model/types';

type Look = 'off' | 'waiting' | 'ready';

function describe({ status, launching }: CompanionState): [string, Look] {
  if (!status) return launching ? ['mixoStateStarting', 'waiting'] : ['mixoStateOffline', 'off'];
  if (status.ready !== true) return ['mixoStateStarting', 'waiting'];
  if (status.pluginsReady !== true) return ['mixoStateLoading', 'waiting'];
  if (status.audioReady !== true) return ['mixoStateAudio', 'waiting'];
  return ['mixoStateReady', 'ready'];
}

/** The companion's state in the status bar; its own error text is shown as plain text. */
export function CompanionStatusItem({ state }: { state: CompanionState }) {
  const { t } = useI18n();
  const [word, look] = describe(state);
  const error = typeof state.status?.error === 'string' ? state.status.error : '';
  return (
    <div className="status-item companion-status" data-look={look} title={error || undefined}>
      <span className="status-label">Mixloft</span>
      <span className="status-value">{t(word)}</span>
      {error ? <span className="status-value companion-error">{error}</span> : null}
    </div>
  );
}
