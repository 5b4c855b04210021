// The one contract with the native core: every command with its arguments and reply, and
// every event with its payload. Each entry also lists its argument keys in the core's reading
// order ("?" marks an optional one), so a test can hold the table against the core's own.
// Call sites go through `invokeCommand` and `listenEvent`; nothing else reaches the transport.

import type {
  AbBankSlot,
  AbControl,
  AbHostLaunchResult,
  AbHostResponse,
  AudioClock,
  AudioOutputInfo,
  AudioRouteInput,
  AudioStatus,
  AudioStemInput,
  AudioStemStateInput,
  FileDigest,
  GroupQueuePlan,
  LiveSocketEvent,
  LocalSessionEvent,
  LocalSessionStatus,
  MidiInputMessage,
  MidiOutputMessage,
  MidiPortStatus,
  PerformancePlanInput,
  QueueReadyFor,
  Resource,
  ScheduledMidiCue,
  ScheduledPresetBlock,
  SetlistSongInput,
  TransportAction,
  TransportState,
  UploadProgress,
} from './records';
import { invoke, listen, type Channel, type UnlistenFn } from './transport';

type NoArgs = Record<never, never>;

/** A key as the contract lists it: optional members carry a trailing "?". */
type ArgKey<A> = { [K in keyof A & string]-?: NoArgs extends Pick<A, K> ? `${K}?` : K }[keyof A & string];

type EveryKeyListed<A, L extends readonly string[]> = [Exclude<ArgKey<A>, L[number]>] extends [never]
  ? unknown
  : { missingKeys: Exclude<ArgKey<A>, L[number]> };

export interface CommandEntry<A, R> {
  readonly args: readonly string[];
  /** Carries the argument and reply types; never set. */
  readonly types?: (args: A) => R;
}

// Curried so the types are written and the key list is checked against them.
function command<A extends object = NoArgs, R = null>() {
  return <const L extends readonly ArgKey<A>[]>(args: L & EveryKeyListed<A, L>): CommandEntry<A, R> => ({ args });
}

export const COMMANDS = {
  // ---------------------------------------------------------------- audio engine
  audio_init: command<
    { outputs: AudioRouteInput[]; metroOutputId: string; outputMode?: 'direct' | 'mixloft' | null; force?: boolean | null },
    number
  >()(['outputs', 'metroOutputId', 'outputMode?', 'force?']),
  audio_list_outputs: command<NoArgs, string[]>()([]),
  audio_list_output_info: command<{ skipAsio?: boolean | null }, AudioOutputInfo[]>()(['skipAsio?']),
  audio_load: command<{ path: string }, number>()(['path']),
  audio_load_stems: command<{ stems: AudioStemInput[] }, number>()(['stems']),
  audio_prefetch_stems: command<{ paths: string[] }>()(['paths']),
  audio_click_only: command<{ duration: number }>()(['duration']),
  audio_unload: command()([]),
  audio_play: command()([]),
  audio_pause: command()([]),
  audio_seek: command<{ seconds: number }>()(['seconds']),
  audio_set_offset: command<{ ms: number }>()(['ms']),
  audio_status: command<NoArgs, AudioStatus>()([]),
  audio_clock: command<NoArgs, AudioClock>()([]),
  audio_play_at: command<{
    deadlineMs: number;
    generation: number;
    seconds?: number | null;
    outputLatencyMs?: number | null;
  }>()(['deadlineMs', 'generation', 'seconds?', 'outputLatencyMs?']),
  audio_cancel_start: command<{ generation: number }>()(['generation']),
  audio_peaks: command<{ buckets: number; stemId?: string | null }, number[]>()(['buckets', 'stemId?']),
  audio_volumes: command<{ backing?: number | null; metro?: number | null }>()(['backing?', 'metro?']),
  audio_backing_volume: command<{ volume: number }>()(['volume']),
  audio_set_stem: command<{ id: string; enabled: boolean; volume: number; offsetMs: number; outputId: string }>()([
    'id',
    'enabled',
    'volume',
    'offsetMs',
    'outputId',
  ]),
  audio_set_stems: command<{ stems: AudioStemStateInput[] }>()(['stems']),
  /** Replies with the rate in effect. */
  audio_set_playback_rate: command<{ playbackRate: number }, number>()(['playbackRate']),
  metro_enabled: command<{ on: boolean }>()(['on']),
  metro_set: command<{ bpm: number; beats: number; phaseSeconds: number }>()(['bpm', 'beats', 'phaseSeconds']),
  metro_sound: command<{ sound: number }>()(['sound']),

  // ---------------------------------------------------------------- plans and set lists
  audio_performance_plan: command<{ plan: PerformancePlanInput }>()(['plan']),
  /** Replies with the new set-list generation. */
  audio_setlist: command<{ songs: SetlistSongInput[] }, number>()(['songs']),
  audio_cancel_setlist: command()([]),
  audio_claim_manual_preset: command<{ trackId: string; entryIndex: number }, boolean>()(['trackId', 'entryIndex']),
  audio_manual_midi: command<{ trackId: string; entryIndex: number; portName: string; messages: MidiOutputMessage[] }, boolean>()(
    ['trackId', 'entryIndex', 'portName', 'messages'],
  ),
  audio_schedule_midi_timeline: command<{ cues: ScheduledMidiCue[] }>()(['cues']),
  audio_schedule_preset_timeline: command<{ blocks: ScheduledPresetBlock[]; replayCurrent: boolean }>()([
    'blocks',
    'replayCurrent',
  ]),

  // ---------------------------------------------------------------- MIDI
  midi_list_ports: command<NoArgs, string[]>()([]),
  midi_list_input_ports: command<NoArgs, string[]>()([]),
  midi_sync_ports: command<{ portNames: string[]; reopen?: boolean | null }, MidiPortStatus[]>()(['portNames', 'reopen?']),
  midi_sync_input_ports: command<{ portNames: string[] }, MidiPortStatus[]>()(['portNames']),
  midi_send_messages: command<{ portName: string; messages: MidiOutputMessage[] }>()(['portName', 'messages']),
  midi_send_sysex: command<{ portName: string; data: number[] }>()(['portName', 'data']),
  midi_send_block: command<{
    portName: string;
    channel: number;
    program?: number | null;
    ccs: Array<[number, number]>;
  }>()(['portName', 'channel', 'program?', 'ccs']),
  midi_program_change: command<{ portName: string; channel: number; program: number }>()(['portName', 'channel', 'program']),
  midi_control_change: command<{ portName: string; channel: number; cc: number; value: number }>()([
    'portName',
    'channel',
    'cc',
    'value',
  ]),

  // ---------------------------------------------------------------- the companion application
  ab_host_status: command<NoArgs, AbHostResponse>()([]),
  ab_host_launch: command<{ preferredPath?: string | null }, AbHostLaunchResult>()(['preferredPath?']),
  ab_host_open: command<{ preferredPath?: string | null }, AbHostLaunchResult>()(['preferredPath?']),
  ab_host_prepare: command<
    {
      targetId: string;
      program: number;
      ccs: AbControl[];
      expectedTrackId?: string | null;
      expectedEntryIndex?: number | null;
    },
    AbHostResponse
  >()(['targetId', 'program', 'ccs', 'expectedTrackId?', 'expectedEntryIndex?']),
  ab_host_control: command<
    { targetId: string; ccs: AbControl[]; expectedTrackId?: string | null; expectedEntryIndex?: number | null },
    AbHostResponse
  >()(['targetId', 'ccs', 'expectedTrackId?', 'expectedEntryIndex?']),
  ab_host_activate: command<
    { targetId: string; generation: number; expectedTrackId?: string | null; expectedEntryIndex?: number | null },
    AbHostResponse
  >()(['targetId', 'generation', 'expectedTrackId?', 'expectedEntryIndex?']),
  ab_host_load_bank: command<
    { bankId: string; slots: AbBankSlot[]; expectedTrackId?: string | null; expectedEntryIndex?: number | null },
    AbHostResponse
  >()(['bankId', 'slots', 'expectedTrackId?', 'expectedEntryIndex?']),
  ab_host_activate_bank_slot: command<
    { slot: number; bankId?: string | null; expectedTrackId?: string | null; expectedEntryIndex?: number | null },
    AbHostResponse
  >()(['slot', 'bankId?', 'expectedTrackId?', 'expectedEntryIndex?']),

  // ---------------------------------------------------------------- files and the media library
  read_text: command<{ path: string }, string>()(['path']),
  save_text: command<{ path: string; contents: string }>()(['path', 'contents']),
  path_exists: command<{ path: string }, boolean>()(['path']),
  file_digest: command<{ path: string }, FileDigest>()(['path']),
  upload_file: command<{
    path: string;
    url: string;
    headers: Record<string, string>;
    onProgress: Channel<UploadProgress>;
  }>()(['path', 'url', 'headers', 'onProgress']),
  copy_audio_to_folder: command<{ sourcePath: string; folder: string }, string>()(['sourcePath', 'folder']),
  /** Replies with the path found for each file name, or null. */
  find_library_audio: command<{ folder: string; fileNames: string[] }, Record<string, string | null>>()(['folder', 'fileNames']),
  /** `sizeBytes`: the length the repertoire gives the file; a longer body is refused. */
  download_audio_to_folder: command<
    {
      url: string;
      authorization: string;
      folder: string;
      fileName: string;
      checksum: string;
      sizeBytes?: number | null;
    },
    string
  >()(['url', 'authorization', 'folder', 'fileName', 'checksum', 'sizeBytes?']),

  // ---------------------------------------------------------------- shell and stage power
  open_external_url: command<{ url: string }>()(['url']),
  stage_power_perform: command<{ active: boolean }>()(['active']),

  // ---------------------------------------------------------------- native group
  native_group_bind: command<{
    code: string;
    queue: GroupQueuePlan;
    songs: SetlistSongInput[];
    generation: number;
    catalog?: Resource[] | null;
  }>()(['code', 'queue', 'songs', 'generation', 'catalog?']),
  native_group_unbind: command()([]),
  native_group_start: command<{ socketId: string; lanOperation: number; commandId: string; action: TransportState }>()([
    'socketId',
    'lanOperation',
    'commandId',
    'action',
  ]),
  native_group_start_cancel: command<{ commandId: string }>()(['commandId']),

  // ---------------------------------------------------------------- LAN session
  local_session_host: command<{ code: string; name: string }, LocalSessionStatus>()(['code', 'name']),
  local_session_join: command<{ code: string; name: string; address?: string | null }, LocalSessionStatus>()([
    'code',
    'name',
    'address?',
  ]),
  local_session_leave: command()([]),
  local_session_clock: command<NoArgs, { nowMs: number }>()([]),
  local_session_ready: command<{ ready: boolean; readyFor?: QueueReadyFor | null }>()(['ready', 'readyFor?']),
  local_session_send: command<{ action: TransportAction; commandId: string }>()(['action', 'commandId']),
  local_session_prepare_start: command<{ operation: number; action: TransportAction; commandId: string }>()([
    'operation',
    'action',
    'commandId',
  ]),
  local_session_commit_start: command<{ operation: number; commandId: string; executeAt: number }>()([
    'operation',
    'commandId',
    'executeAt',
  ]),
  local_session_cancel_start: command<{ operation: number; commandId: string }>()(['operation', 'commandId']),

  // ---------------------------------------------------------------- live socket
  native_live_socket_open: command<{ id: string; url: string }>()(['id', 'url']),
  /** `data` is one message as JSON text. */
  native_live_socket_send: command<{ id: string; data: string }>()(['id', 'data']),
  native_live_socket_close: command<{ id: string }>()(['id']),
};

export type CommandName = keyof typeof COMMANDS;
export type CommandArgs<N extends CommandName> = (typeof COMMANDS)[N] extends CommandEntry<infer A, unknown> ? A : never;
export type CommandReply<N extends CommandName> = (typeof COMMANDS)[N] extends CommandEntry<never, infer R> ? R : never;

type ArgsParameter<A> = NoArgs extends A ? [args?: A] : [args: A];
/** The argument list of a command: its argument object, which a command without arguments may leave out. */
export type CommandParameters<N extends CommandName> = ArgsParameter<CommandArgs<N>>;

/** Runs a core command; resolves to its reply or rejects with its error text. */
export function invokeCommand<N extends CommandName>(name: N, ...[args]: CommandParameters<N>): Promise<CommandReply<N>> {
  return invoke<CommandReply<N>>(name, args ?? {});
}

export interface EventEntry<P> {
  /** Carries the payload type; never set. */
  readonly payload?: P;
}

const event = <P>(): EventEntry<P> => ({});

export const EVENTS = {
  'local-session-event': event<LocalSessionEvent>(),
  'midi-input-message': event<MidiInputMessage>(),
  'native-live-socket': event<LiveSocketEvent>(),
  /** The power worker's problem text, or null once it is gone. */
  'stage-power-problem': event<string | null>(),
};

export type EventName = keyof typeof EVENTS;
export type EventPayload<E extends EventName> = (typeof EVENTS)[E] extends EventEntry<infer P> ? P : never;

/** Hears a core event until the returned function is called. */
export function listenEvent<E extends EventName>(name: E, handler: (payload: EventPayload<E>) => void): Promise<UnlistenFn> {
  return listen<EventPayload<E>>(name, handler);
}
