import type { Toast } from '../model/usePlayback';
import type { WorkState } from '../model/workIndicator';

export function WorkIndicatorView({ work }: { work: WorkState | null }) {
  if (!work) return null;
  return (
    <div className={work.visible ? 'work-indicator is-visible' : 'work-indicator'} role="status" aria-hidden={!work.visible}>
      {work.label}
    </div>
  );
}

export function ToastView({ toast }: { toast: Toast | null }) {
  return toast ? (
    <div className="app-toast" role="status">
      {toast.text}
    </div>
  ) : null;
}
