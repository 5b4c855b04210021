// The stage: the perform view with its player and practice lane.
export { PerformView, type PerformViewProps } from './components/PerformView';
export { idleStageLinks, type BoardSong, type StageLinks, type StagePedalboardLink } from './api/stageLinks';
