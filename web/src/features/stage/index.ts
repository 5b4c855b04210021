// The stage: the perform view with its player and practice lane, and the events its parts hear.
export { PerformView, type PerformViewProps, type StageCompanion, type StageControllerAction } from './components/PerformView';
export { groupAuthority, localAuthority, type GroupPort, type StageAuthority } from './core/authority';
export { StageBus, type SoundSong, type StageEvents, type StageRequests } from './core/events';
export type { PadMod, StageBoardPort, StageClock } from './model/stageRuntime';
