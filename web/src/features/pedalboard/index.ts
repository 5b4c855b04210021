// The pedalboard: banks of four slots or a flat list of presets, played live and loaded into the
// companion ahead.
export { PedalboardPanel, type BankLoadAnswer, type PedalboardPanelProps } from './components/PedalboardPanel';
export {
  bankIndexOf,
  newPedalboardBank,
  pedalboardPresetIds,
  pedalboardPresets,
  planBankLoad,
  projectBanks,
  stepIndex,
  type BankLoadPlan,
} from './model/banks';
export {
  bankLoaderRevision,
  bankReplyStatus,
  createBankHost,
  failedBankAnswer,
  readyBankAnswer,
  replyBankAnswer,
  unroutedBankAnswer,
  type BankAnswerTexts,
  type BankHost,
} from './model/bankHost';
export { activateResidentSlot, usePedalboardPanel, type PedalboardFrameOptions } from './model/usePedalboardPanel';
