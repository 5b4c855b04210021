import { ConfirmDialog } from '../../../components/ui/ConfirmDialog';
import { useI18n } from '../../../i18n/useI18n';
import type { SetlistActions } from '../model/useSetlistActions';

export function DeleteSetlistDialog({ actions }: { actions: SetlistActions }) {
  const { t } = useI18n();
  const { deleting } = actions;
  if (!deleting) return null;
  return (
    <ConfirmDialog
      options={{ title: t(deleting.title), name: deleting.name, description: deleting.description && t(deleting.description) }}
      onCancel={actions.cancelDelete}
      onConfirm={actions.confirmDelete}
    />
  );
}
