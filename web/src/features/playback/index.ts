// Playback: the audio client (api/), the song loader, the editor's transport, the plans sent to
// the engine (model/) and their views (components/).
export { audioClient, createAudioClient, type AudioClient } from './api/audioClient';
export type { ManualOutcome, PlaybackPorts } from './api/ports';
export { AttachAudioButton } from './components/AttachAudioButton';
export { AudioConnectionNotice } from './components/AudioConnectionNotice';
export { AudioNoticeStrip } from './components/AudioNoticeStrip';
export { ContextNotice } from './components/ContextNotice';
export { TransportConsole } from './components/TransportConsole';
export { ToastView, WorkIndicatorView } from './components/WorkIndicatorView';
export { buildStagePlan, limitPlanToRange, loopPlan, type TimeRange } from './model/plan';
export { isBareFileName, libraryPath } from './model/candidates';
export { RATE_MAX, RATE_MIN, RATE_PRESETS } from './model/transportRules';
export { clampBackingVolume, resolveStemOutput, stemAudible, stemAudibleInBlock } from './model/stems';
export { usePlayback, type EditorAction, type Playback } from './model/usePlayback';
