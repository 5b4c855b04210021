export { BackupDialog } from './components/BackupDialog';
export { BackupFilePanel } from './components/BackupFilePanel';
export { useBackupOperations, type BackupOperations } from './model/useBackupOperations';
