import { useEffect, useId, useLayoutEffect, useRef, type KeyboardEvent, type MouseEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { useI18n } from '../../i18n/useI18n';
import { AppIcon } from './AppIcon';
import { RackScrews } from './RackScrews';
import { rememberFocus, tabbables } from './focus';

export interface DialogProps {
  title: string;
  onClose: () => void;
  children?: ReactNode;
  /** "alertdialog" for questions that must be answered. */
  role?: 'dialog' | 'alertdialog';
  className?: string;
  headClassName?: string;
  bodyClassName?: string;
  /** Keys under the scrolling body; they stay in view. */
  footer?: ReactNode;
  /** Without the close key the dialog is closed by its own keys, Escape or the scrim. */
  showClose?: boolean;
  /** Keys in the head beside the title. */
  headActions?: ReactNode;
  describedBy?: string;
  /** False for questions that a stray click beside the dialog must not dismiss. */
  closeOnScrim?: boolean;
}

// Inert for everything else on the page while a dialog is open; a dialog opened over another
// makes the first one inert too, and gives it back when it closes.
function makeOthersInert(own: Element): () => void {
  const changed = Array.from(document.body.children).filter((el) => el !== own && !el.hasAttribute('inert'));
  for (const el of changed) el.setAttribute('inert', '');
  return () => {
    for (const el of changed) el.removeAttribute('inert');
  };
}

/**
 * The one modal dialog of the front end: focus moves in, Tab stays inside, Escape and the scrim
 * close it, the focus goes back to the opener, and the head with its close key stays visible
 * while the body scrolls.
 */
export function Dialog({
  title,
  onClose,
  children,
  role = 'dialog',
  className,
  headClassName,
  bodyClassName,
  footer,
  showClose = true,
  headActions,
  describedBy,
  closeOnScrim = true,
}: DialogProps) {
  const { t } = useI18n();
  const scrimRef = useRef<HTMLDivElement>(null);
  const dialogRef = useRef<HTMLDivElement>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const footRef = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useLayoutEffect(() => {
    const restoreFocus = rememberFocus();
    const restoreInert = makeOthersInert(scrimRef.current!);
    // The first focusable element of the body, else of the foot, else the close key.
    const first =
      (bodyRef.current && tabbables(bodyRef.current)[0]) ??
      (footRef.current && tabbables(footRef.current)[0]) ??
      (dialogRef.current && tabbables(dialogRef.current)[0]) ??
      dialogRef.current;
    first?.focus();
    return () => {
      restoreInert();
      restoreFocus();
    };
    // Focus is placed once, when the dialog opens.
  }, []);

  useEffect(() => {
    // A key pressed after the focused control went away (disabled while it works, or removed) lands on
    // the page's body; the uppermost dialog takes it, so Escape and Tab still work.
    const onStrayKey = (event: globalThis.KeyboardEvent) => {
      if (event.target !== document.body || (event.key !== 'Escape' && event.key !== 'Tab')) return;
      const scrim = scrimRef.current;
      if (!scrim || scrim.closest('[inert]') || !dialogRef.current) return;
      event.preventDefault();
      event.stopPropagation();
      if (event.key === 'Escape') {
        closeRef.current();
        return;
      }
      const order = tabbables(dialogRef.current);
      (event.shiftKey ? order[order.length - 1] : order[0])?.focus();
    };
    document.addEventListener('keydown', onStrayKey, true);
    return () => document.removeEventListener('keydown', onStrayKey, true);
  }, []);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    // Nothing typed in a dialog reaches the page behind it.
    event.stopPropagation();
    if (event.key === 'Escape') {
      event.preventDefault();
      closeRef.current();
      return;
    }
    if (event.key !== 'Tab' || !dialogRef.current) return;
    event.preventDefault();
    const order = tabbables(dialogRef.current);
    if (order.length === 0) return;
    const at = order.indexOf(document.activeElement as HTMLElement);
    const next = event.shiftKey
      ? at < 0
        ? order.length - 1
        : (at - 1 + order.length) % order.length
      : at < 0
        ? 0
        : (at + 1) % order.length;
    order[next].focus();
  };

  const onScrimClick = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget && closeOnScrim) closeRef.current();
  };

  return createPortal(
    <div ref={scrimRef} className="dialog-scrim" onClick={onScrimClick} onKeyDown={onKeyDown}>
      <div
        ref={dialogRef}
        className={className ? `dialog ${className}` : 'dialog'}
        role={role}
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={describedBy}
        tabIndex={-1}
        onClick={(event) => event.stopPropagation()}
      >
        <RackScrews />
        <div className={headClassName ? `dialog-head ${headClassName}` : 'dialog-head'}>
          <h2 id={titleId} className="dialog-title">
            {title}
          </h2>
          {headActions}
          {showClose ? (
            <button
              type="button"
              className="compact dialog-close"
              aria-label={t('close')}
              title={t('close')}
              onClick={() => closeRef.current()}
            >
              <AppIcon name="close" />
            </button>
          ) : null}
        </div>
        <div ref={bodyRef} className={bodyClassName ? `dialog-body ${bodyClassName}` : 'dialog-body'}>
          {children}
        </div>
        {footer ? (
          <div ref={footRef} className="dialog-foot">
            {footer}
          </div>
        ) : null}
      </div>
    </div>,
    document.body,
  );
}
