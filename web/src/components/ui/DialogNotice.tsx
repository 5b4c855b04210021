import { useLayoutEffect, useRef, type ReactNode } from 'react';

interface Props {
  tone: 'ok' | 'error';
  children: ReactNode;
  className?: string;
}

/**
 * A notice inside a dialog: errors are announced as alerts, the rest as status, and each new
 * notice is scrolled into view so it is not raised unseen below the fold of a long dialog.
 */
export function DialogNotice({ tone, children, className }: Props) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    ref.current?.scrollIntoView?.({ block: 'nearest' });
  }, [children, tone]);
  const classes = ['dialog-notice', `dialog-notice-${tone}`, className].filter(Boolean).join(' ');
  return (
    <div ref={ref} className={classes} role={tone === 'error' ? 'alert' : 'status'}>
      {children}
    </div>
  );
}
