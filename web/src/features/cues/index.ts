// MIDI cues: the script form of a song's cues, which cues go out when, sending them, the engine's
// MIDI and preset timelines, and the links the editor's transport and the stage player call.
export {
  EXAMPLE_SCRIPT,
  cueToScriptLine,
  cuesToScript,
  formatCueTime,
  messageToScriptToken,
  newCueId,
  parseCueTime,
  parseScript,
  type ScriptResult,
} from './model/script';
export {
  ManualCueLatch,
  blockCuesToTimeline,
  buildMidiCueList,
  cueDestination,
  cuesAfterJump,
  cuesInWindow,
  cuesToRestore,
  dueTimelineCues,
  manualCuesForAction,
  songCues,
  toWireMessages,
} from './model/cues';
export {
  NO_CUE_DEVICE,
  createCueMessageSender,
  scheduleMidiTimeline,
  schedulePresetTimeline,
  sendCues,
  testMidiCue,
  type CueSend,
} from './api/send';
export { createEditorCueLink, createStageCueLink, type EditorCueLink, type StageCueLink } from './api/links';
export { stageCueHandlers } from './api/stageCues';
export { useCueLinks, type CueLinksInputs } from './api/useCueLinks';
export { PRESET_TIMELINE_UNAVAILABLE, createStagePresetTimeline, type StagePresetTimeline } from './api/presetTimelineLink';
export {
  INITIAL_PRESET_UNAVAILABLE,
  blockSpecs,
  buildOneShotBlock,
  buildPresetTimeline,
  setlistTimelines,
  type BoardChoice,
  type SetlistTimelines,
} from './model/presetTimeline';
