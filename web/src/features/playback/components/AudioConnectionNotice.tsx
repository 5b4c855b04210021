import { AppIcon } from '../../../components/ui/AppIcon';
import { useI18n } from '../../../i18n/useI18n';
import { audioErrorText } from '../model/problemText';

interface Props {
  message: string;
  /** Shown with a button when given. */
  onReconnect?: () => void;
  reconnecting?: boolean;
  actionLabel?: string;
}

const TEXT = {
  ru: { connecting: 'Подключение…', reconnect: 'Переподключить звук' },
  en: { connecting: 'Connecting…', reconnect: 'Reconnect audio' },
} as const;

/** The audio engine's problem, with the button that sets the outputs up again. */
export function AudioConnectionNotice({ message, onReconnect, reconnecting = false, actionLabel }: Props) {
  const { t, lang } = useI18n();
  const text = TEXT[lang];
  return (
    <div className="notice-strip audio-connection-notice" role="alert">
      <AppIcon name="warning" className="notice-strip-mark" size={18} />
      <span className="notice-strip-message">{audioErrorText(message, t)}</span>
      {onReconnect ? (
        <button type="button" className="notice-strip-action" disabled={reconnecting} onClick={onReconnect}>
          {reconnecting ? text.connecting : (actionLabel ?? text.reconnect)}
        </button>
      ) : null}
    </div>
  );
}
