import { useId } from 'react';
import { useI18n } from '../../i18n/useI18n';
import { Dialog } from './Dialog';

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
  const descriptionId = useId();
  return (
    <Dialog
      role="alertdialog"
      className="confirm-dialog"
      title={options.title}
      onClose={onCancel}
      showClose={false}
      describedBy={options.description ? descriptionId : undefined}
      footer={
        <div className="confirm-actions">
          <button type="button" className="confirm-cancel" onClick={onCancel}>
            {t('cancel')}
          </button>
          <button type="button" className="danger confirm-accept" onClick={onConfirm}>
            {options.confirmLabel ?? t('delete')}
          </button>
        </div>
      }
    >
      {options.name ? (
        <p className="confirm-name">
          <strong>{options.name}</strong>
        </p>
      ) : null}
      {options.description ? (
        <p id={descriptionId} className="confirm-description">
          {options.description}
        </p>
      ) : null}
    </Dialog>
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
