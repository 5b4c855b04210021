// The web service's client, the audio that travels between the media library and the cloud, the
// repertoire sync and the data tab's cloud panel.
export {
  CloudClient,
  CloudError,
  SHARE_TOKEN,
  errorReason,
  firstSuccessfulSource,
  isCloudError,
  resolveStorageUrl,
  type AudioEntry,
  type AudioRegistration,
  type CloudEnvironment,
  type CloudSession,
  type DownloadSource,
  type RemoteRepertoire,
  type RepertoireShare,
  type S3Form,
  type StorageAccount,
  type StorageKind,
  type StorageProvider,
} from './api/client';
export { createCloudClient, pageEnvironment } from './api/environment';
export { coreFiles, type CloudFiles, type DownloadRequest } from './api/files';
export type { SecretVault, SessionStore } from './api/session';
export {
  CloudPushIncompleteError,
  collectAudioFileNames,
  downloadCloudEntry,
  downloadMissingAudio,
  failureText,
  percentOf,
  pushAudioToCloud,
  pushRepertoireToCloud,
  repairAudioInCloud,
  type CloudProgress,
  type DownloadTexts,
  type LocalFile,
  type ProgressCallback,
  type PushFailure,
  type PushResult,
} from './model/audioTransfer';
export { CloudPanel, type CloudPanelProps } from './components/CloudPanel';
export { canonicalJson, projectFingerprint } from './model/fingerprint';
