import { Dialog } from '../../../components/ui/Dialog';
import { useI18n } from '../../../i18n/useI18n';
import type { BackupOperations } from '../model/useBackupOperations';
import { BackupFilePanel } from './BackupFilePanel';

/** The backup panel on its own, reachable from the frame until the settings dialog holds it. */
export function BackupDialog({ operations, onClose }: { operations: BackupOperations; onClose: () => void }) {
  const { t } = useI18n();
  return (
    <Dialog title={t('fileMethodTitle')} onClose={onClose} className="backup-dialog">
      <BackupFilePanel {...operations} />
    </Dialog>
  );
}
