// The stage: the perform view with its player and practice lane.
export { PerformView, type PerformViewProps } from './components/PerformView';
export { idleStageLinks, type SoundSong, type StageLinks, type StagePedalboardLink, type StagePresetLink } from './api/stageLinks';
