import { useId, useLayoutEffect, useRef, type KeyboardEvent, type MouseEvent } from 'react';
import { createPortal } from 'react-dom';
import { useI18n } from '../../i18n/useI18n';
import { RackScrews } from './RackScrews';

export interface ConfirmOptions {
  title: string;
  name?: string;
  description?: string;
  confirmLabel?: string;
}

interface Props {
  options: ConfirmOptions;
  onCancel: () => void;
  onConfirm: () => void;
}

export function ConfirmDialog({ options, onCancel, onConfirm }: Props) {
  const { t } = useI18n();
  const dialogRef = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const descriptionId = useId();

  useLayoutEffect(() => {
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const root = document.getElementById('root');
    const rootWasInert = root?.hasAttribute('inert') ?? false;
    root?.setAttribute('inert', '');
    dialogRef.current?.querySelector('button')?.focus();
    return () => {
      if (root && !rootWasInert) root.removeAttribute('inert');
      if (previous && previous.isConnected) previous.focus();
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    event.stopPropagation();
    if (event.key === 'Escape') {
      event.preventDefault();
      onCancel();
      return;
    }
    if (event.key !== 'Tab') return;
    event.preventDefault();
    const buttons = Array.from(dialogRef.current?.querySelectorAll('button') ?? []);
    if (buttons.length === 0) return;
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const next = event.shiftKey
      ? at < 0 ? buttons.length - 1 : (at - 1 + buttons.length) % buttons.length
      : at < 0 ? 0 : (at + 1) % buttons.length;
    buttons[next].focus();
  };

  const onScrimClick = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onCancel();
  };

  return createPortal(
    <div className="confirm-scrim" onClick={onScrimClick} onKeyDown={onKeyDown}>
      <div
        ref={dialogRef}
        className="confirm-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={options.description ? descriptionId : undefined}
        onClick={(event) => event.stopPropagation()}
      >
        <RackScrews />
        <h2 id={titleId} className="confirm-title">
          {options.title}
        </h2>
        {options.name ? <p className="confirm-name"><strong>{options.name}</strong></p> : null}
        {options.description ? (
          <p id={descriptionId} className="confirm-description">
            {options.description}
          </p>
        ) : null}
        <div className="confirm-actions">
          <button type="button" className="confirm-cancel" onClick={onCancel}>
            {t('cancel')}
          </button>
          <button type="button" className="danger confirm-accept" onClick={onConfirm}>
            {options.confirmLabel ?? t('delete')}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}

interface DeletePresetProps {
  name: string;
  onCancel: () => void;
  onConfirm: () => void;
}

export function DeletePresetConfirm({ name, onCancel, onConfirm }: DeletePresetProps) {
  const { t } = useI18n();
  return (
    <ConfirmDialog
      options={{ title: t('confirmDelPreset'), name, description: t('deletePresetWarning') }}
      onCancel={onCancel}
      onConfirm={onConfirm}
    />
  );
}
