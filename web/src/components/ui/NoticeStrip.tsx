import { AppIcon } from './AppIcon';

export interface NoticeAction {
  label: string;
  onAction: () => void;
  busy?: boolean;
}

interface Props {
  message: string;
  label?: string;
  actionLabel?: string;
  onAction?: () => void;
  busy?: boolean;
  /** Further actions after the first. */
  actions?: readonly NoticeAction[];
  className?: string;
}

// The alert strip shared by the frame's notices: a warning mark, an optional source label,
// the message and its actions.
export function NoticeStrip({ message, label, actionLabel, onAction, busy, actions = [], className }: Props) {
  const all: NoticeAction[] = actionLabel && onAction ? [{ label: actionLabel, onAction, busy }, ...actions] : [...actions];
  return (
    <div className={className ? `notice-strip ${className}` : 'notice-strip'} role="alert">
      <AppIcon name="warning" className="notice-strip-mark" size={18} />
      {label ? <span className="notice-strip-label">{label}</span> : null}
      <span className="notice-strip-message">{message}</span>
      {all.length > 0 ? (
        <span className="notice-strip-actions">
          {all.map((action) => (
            <button
              key={action.label}
              type="button"
              className="notice-strip-action"
              onClick={action.onAction}
              disabled={action.busy}
            >
              {action.label}
            </button>
          ))}
        </span>
      ) : null}
    </div>
  );
}
