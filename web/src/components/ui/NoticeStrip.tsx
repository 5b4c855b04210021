import { AppIcon } from './AppIcon';

interface Props {
  message: string;
  label?: string;
  actionLabel?: string;
  onAction?: () => void;
  busy?: boolean;
  className?: string;
}

// The alert strip shared by the frame's notices: a warning mark, an optional source label,
// the message and at most one action.
export function NoticeStrip({ message, label, actionLabel, onAction, busy, className }: Props) {
  return (
    <div className={className ? `notice-strip ${className}` : 'notice-strip'} role="alert">
      <AppIcon name="warning" className="notice-strip-mark" size={18} />
      {label ? <span className="notice-strip-label">{label}</span> : null}
      <span className="notice-strip-message">{message}</span>
      {actionLabel && onAction ? (
        <button type="button" className="notice-strip-action" onClick={onAction} disabled={busy}>
          {actionLabel}
        </button>
      ) : null}
    </div>
  );
}
