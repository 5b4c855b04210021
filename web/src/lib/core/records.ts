// The records that travel with the core's commands and events, as the core reads and writes
// them. An optional member may also be sent as null: the core reads both as "no value".

// ---------------------------------------------------------------- audio engine

/** One output route of `audio_init`; `device` names an `AudioOutputInfo` id, null the default device. */
export interface AudioRouteInput {
  id: string;
  device?: string | null;
  mode?: 'stereo' | 'mono';
  /** Left and right device channels from 0; a mono route names one channel twice. */
  channels: [number, number];
}

export interface AudioOutputInfo {
  /** Backend and device name joined by "::" (a WASAPI device: its name alone). */
  id: string;
  name: string;
  backend: string;
  channels: number;
  isDefault: boolean;
}

export interface AudioStemInput {
  id: string;
  path: string;
  enabled: boolean;
  volume: number;
  offsetMs?: number;
  /** "*" sends the stem to every output route; absent means "output-1". */
  outputId?: string;
}

export type AudioStemStateInput = Omit<AudioStemInput, 'path'>;

/** The status reply; its keys alone are snake_case. A non-empty `error` means nothing can play. */
export interface AudioStatus {
  position: number;
  duration: number;
  playing: boolean;
  sample_rate: number;
  playback_rate: number;
  error: string | null;
  warning: string | null;
  end_remaining_ms: number | null;
  track_id: string | null;
  setlist_active: boolean;
  pedalboard_preparing: boolean;
  setlist_index: number | null;
  setlist_prepared_index: number | null;
  setlist_plan_id: string | null;
  setlist_generation: number;
  transition_wait_ms: number | null;
  setlist_error: string | null;
}

export interface AudioClock {
  /** Milliseconds since the engine started. */
  nowMs: number;
  /** The start generation that `audio_play_at` checks and `audio_cancel_start` compares. */
  generation: number;
  outputLatencyMs: number;
}

// ---------------------------------------------------------------- plans and set lists

export interface PerformanceGrid {
  bpm: number;
  beats: number;
  phaseSeconds: number;
}

export interface PerformanceBlockInput {
  seconds: number;
  stems: AudioStemStateInput[];
  grid: PerformanceGrid;
}

export interface PerformancePlanInput {
  trackId?: string | null;
  blocks: PerformanceBlockInput[];
  durationSeconds?: number | null;
  loopStartSeconds?: number | null;
}

/** Channels are wire channels 0..15; every number is a byte. */
export type MidiOutputMessage =
  | { kind: 'cc'; channel: number; controller: number; value: number }
  | { kind: 'pc'; channel: number; program: number }
  | { kind: 'sysex'; data: number[] };

export interface ScheduledMidiCue {
  atSec: number;
  /** Sent at every play start instead of at `atSec`. */
  onPlay?: boolean;
  portName: string;
  messages: MidiOutputMessage[];
}

export interface ScheduledMidiBatch {
  portName: string;
  messages: MidiOutputMessage[];
}

export interface AbControl {
  cc: number;
  value: number;
}

export interface AbBankSlot {
  slot: number;
  targetId: string;
  program: number;
  ccs?: AbControl[];
}

export type ScheduledPresetRoute =
  | { kind: 'none' }
  | { kind: 'midi'; portName: string; messages: MidiOutputMessage[]; restoreMessages: MidiOutputMessage[] }
  | { kind: 'mixloft'; targetId: string; program?: number | null; ccs: AbControl[] };

export interface ScheduledPedalboardBank {
  id: string;
  slots: AbBankSlot[];
  initialSlot?: number | null;
}

export interface ScheduledPresetBlock {
  oneShot?: boolean;
  bank?: ScheduledPedalboardBank | null;
  atSec: number;
  prepareAtSec: number;
  repeatPrepareLeadSec?: number;
  route: ScheduledPresetRoute;
  mute: ScheduledMidiBatch[];
}

export interface SetlistSongInput {
  entryIndex: number;
  transitionBarrierRequired?: boolean;
  groupPlanId?: string | null;
  executeAtMs?: number | null;
  outputLatencyMs?: number | null;
  trackId: string;
  /** Alternative stem lists for the song. */
  stemSets: AudioStemInput[][];
  plan: PerformancePlanInput;
  playbackRate: number;
  offsetMs: number;
  backingVolume: number;
  breakAfterSec: number;
  midi: ScheduledMidiCue[];
  /** Sent when the song is loaded. */
  loadMidi: ScheduledMidiCue[];
  presets: ScheduledPresetBlock[];
}

// ---------------------------------------------------------------- MIDI and the companion

export interface MidiPortStatus {
  portName: string;
  connected: boolean;
  error: string | null;
}

export interface MidiInputMessage {
  portName: string;
  timestamp: number;
  data: number[];
}

export interface AbHostTarget {
  id: string;
  name: string;
  active: boolean;
  ready: boolean;
  pluginsReady: boolean;
  activeSlot: string;
  midiPort?: string | null;
}

/** The companion's reply as the core passes it on; members are present as the request answers. */
export interface AbHostResponse {
  ok?: boolean;
  protocolVersion?: number;
  ready?: boolean;
  instanceId?: string;
  pluginsReady?: boolean;
  audioReady?: boolean;
  sampleRate?: number;
  blockSize?: number;
  audioBridgeActive?: boolean;
  settingsSaveError?: string | null;
  parameterRecoveryRejected?: boolean;
  fullStatePending?: boolean;
  prepared?: boolean;
  generation?: number;
  activated?: boolean;
  bankReady?: boolean;
  bankId?: string | null;
  /** Empty until the companion has a sounding slot. */
  activeSlot?: 'A' | 'B' | '';
  programA?: number | null;
  programB?: number | null;
  targets?: AbHostTarget[];
  error?: string | null;
  [member: string]: unknown;
}

export interface AbHostLaunchResult {
  launched: boolean;
  alreadyRunning: boolean;
  /** Empty when nothing was started. */
  path: string;
}

// ---------------------------------------------------------------- files

export interface FileDigest {
  sizeBytes: number;
  /** SHA-256, 64 lower-case hexadecimal digits. */
  checksum: string;
}

export interface UploadProgress {
  sentBytes: number;
  totalBytes: number;
}

// ---------------------------------------------------------------- group, LAN session and live socket

export interface QueueReadyFor {
  planId: string;
  entryId: string;
  queuePrepared?: boolean;
}

export interface GroupQueueEntry {
  entryId: string;
  trackId: string;
  durationSeconds: number;
  loopStartSeconds?: number;
  startSeconds: number;
  rate: number;
  breakAfterSec: number;
}

export interface GroupQueuePlan {
  id: string;
  version: number;
  entries: GroupQueueEntry[];
  autoAdvance: boolean;
}

/** One song of the local catalogue a group start may pick. */
export interface Resource {
  trackId: string;
  song: SetlistSongInput;
  /** 1 for the track's first appearance in the local set list. */
  occurrence: number;
  startSeconds: number;
}

export interface TransportState {
  type: 'transport';
  trackId?: string | null;
  position?: number;
  playing?: boolean;
  rate?: number;
  executeAt?: number | null;
  queue?: unknown;
  entryIndex?: number | null;
  cancelledStart?: unknown;
  confirmationRequired?: boolean;
}

export type TransportAction = 'play' | 'stop' | TransportState;

export interface LocalSessionStatus {
  operation: number;
  connected: boolean;
  code: string | null;
  master: boolean;
  problem: string | null;
  /** The master's local addresses. */
  addresses: string[];
  /** The master's wall time minus this device's, in milliseconds. */
  clockOffset: number;
  nativeTime: boolean;
  transport: unknown;
}

/** "participants", "command", "reconnecting", "reconnected", "recovery_snapshot", "queue_aborted", "disconnected". */
export interface LocalSessionEvent {
  type: string;
  operation: number;
  [member: string]: unknown;
}

export interface LiveSocketEvent {
  id: string;
  event: 'open' | 'reconnecting' | 'message' | 'error' | 'close';
  data?: unknown;
}
