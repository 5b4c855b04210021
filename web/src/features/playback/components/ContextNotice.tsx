import { AppIcon } from '../../../components/ui/AppIcon';
import { useI18n } from '../../../i18n/useI18n';

interface Props {
  label: string;
  message: string;
  onDismiss: () => void;
}

/** A problem of one area of the editor ("MIDI / MIXLOFT"), announced at once. */
export function ContextNotice({ label, message, onDismiss }: Props) {
  const { t } = useI18n();
  return (
    <div className="notice-strip context-notice" role="alert" aria-live="assertive">
      <AppIcon name="warning" className="notice-strip-mark" size={18} />
      <span className="notice-strip-label">{label}</span>
      <span className="notice-strip-message" title={message}>
        {message}
      </span>
      <button type="button" className="notice-strip-action" title={t('close')} aria-label={t('close')} onClick={onDismiss}>
        <AppIcon name="close" size={16} />
      </button>
    </div>
  );
}
