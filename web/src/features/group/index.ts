// Playing together: the group session over the LAN and a room of the web service, its panel, the
// stage's side of it and the engine's scheduled start.
export { GroupSessionControl, type GroupPanelModel } from './components/GroupSessionControl';
export { useGroupSession, type GroupHandle } from './api/useGroupSession';
export { StageGroupLink, type StageFollower } from './model/stageGroup';
export type { GroupEngine } from './model/stagePrepare';
export { nativeStartScheduler } from './model/nativeScheduledStart';
export { readGroupOutputLatency, saveGroupOutputLatency } from './model/start';
