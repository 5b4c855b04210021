// The front end's one road to the native core and its window. Commands and events go through
// the typed contract; the transport under it stays inside this folder.

export {
  COMMANDS,
  EVENTS,
  invokeCommand,
  listenEvent,
  type CommandArgs,
  type CommandName,
  type CommandReply,
  type EventName,
  type EventPayload,
} from './commands';
export type * from './records';
export {
  Channel,
  DEFAULT_WEB_SERVICE,
  connectionState,
  currentMonitor,
  destroyWindow,
  hasDesktopWindow,
  isDesktopShell,
  isMaximized,
  isProtectedSecret,
  onCloseRequested,
  onConnectionChange,
  openFileDialog,
  protectSecret,
  reconnectNow,
  saveFileDialog,
  setWindowSize,
  setZoom,
  unprotectSecret,
  webServiceBase,
  type CloseRequestedEvent,
  type ConnectionState,
  type DialogFilter,
  type Monitor,
  type MonitorArea,
  type OpenDialogOptions,
  type SaveDialogOptions,
  type UnlistenFn,
} from './transport';
