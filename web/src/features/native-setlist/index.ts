// The engine's own set list as the stage hands it over: the song records and the arming link.
export { handoverAnswers, type HandOverRequest } from './api/handover';
export { COMPANION_NOT_READY, nativeSetlistLink, type NativeSetlistHost, type NativeSetlistLink } from './api/nativeSetlistLink';
export {
  buildSetlistSongs,
  companionArmKey,
  emptyTimelines,
  needsCompanion,
  setlistBreakSeconds,
  type SetlistTimelines,
  type StageBoardChoice,
} from './model/setlistSongs';
