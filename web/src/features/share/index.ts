// Handing chosen set lists with their audio to the band, and receiving them: the share dialog, the
// sharing operations and the frame's host of the dialog.
export { ShareDialog, shareLink, type ShareDialogProps } from './components/ShareDialog';
export { receivedShareToken, useShareHost } from './components/ShareHost';
export { buildShareProject, mergeSharedProject } from './model/shareProject';
export {
  BEFORE_SHARE_KEY,
  RECEIVED_SHARE_KEY,
  createRepertoireSharing,
  shareLocalFiles,
  type RepertoireSharing,
  type SharingDeps,
  type SharingStore,
} from './model/sharing';
