// The commands the front end may invoke: one row each, with the values its handler takes in reading
// order. A handler lives in its area's file under commands/.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/ab_host_commands.h"
#include "app/commands/audio_commands.h"
#include "app/commands/file_commands.h"
#include "app/commands/live_socket_commands.h"
#include "app/commands/local_session_commands.h"
#include "app/commands/midi_commands.h"
#include "app/commands/native_group_commands.h"
#include "app/commands/shell_commands.h"
#include "app/dispatch.h"

namespace gw::app {
namespace {

using namespace commands;
using std::optional;
using std::string;
using std::uint32_t;
using std::uint64_t;
using std::uint8_t;
using std::vector;

// Each of these constants describes where a handler parameter comes from and holds no object. The
// call takes no registry or instance, so what it yields can only name the type to look up. That is
// why one constexpr value can be shared by many rows, and by several Application objects in one
// process, each with its own engine. A state that only one row needs is written out in that row
// instead, as with StagePowerState.
constexpr auto engine = state<audio::AudioEngine>();
// Names the same type as `engine`, so it leads to the same kind of state, but carries the explicit
// name "audio". The five rows that use it pass it straight after `ab_host_core`, as the second of
// two states, and go on to end with `expected_track` and `expected_entry`. Keep the two constants
// apart: rows where the engine is the only registered state use the plain one.
constexpr auto audio_second = state<audio::AudioEngine>("audio");
// Application::create registers this state, so it is present before the shell delivers its first
// command. The status and launch rows take it without the engine; the prepare, control, activate
// and bank rows pair it with `audio_second`.
constexpr auto ab_host_core = state<ab_host::AbHostCore>();
// Both directions go through this one state: the output port rows, the input port rows and the
// direct sends. The timeline rows and audio_manual_midi start from the engine and the app handle
// instead, so a change to this state's handlers doesn't cover them.
constexpr auto midi_core = state<midi::MidiCore>();
// The prepare, commit and cancel rows for a LAN start all take this state plus an `operation`
// number and a `commandId`, which together tie the three calls to one start. local_session_clock
// takes no state at all.
constexpr auto lan = state<local_session::LocalSessionState>();
// The same object is also the group's live link, so sockets opened by a page through these rows
// are the ones the group sends through. Opening and closing take the app handle as well; sending
// needs only this state.
constexpr auto sockets = state<native_live_socket::NativeSocketState>();
// The key is the exact spelling the page must send. Sharing the constant keeps it identical in the
// five rows that use it, so a renamed key changes here once, together with the front end.
constexpr auto expected_track = arg<optional<string>>("expectedTrackId");
// Optional rather than a plain number because 0 is a valid uint32_t value: entry 0 and no
// expectation at all must stay distinguishable to the handler. audio_manual_midi, by contrast,
// requires its `entryIndex`.
constexpr auto expected_entry = arg<optional<uint32_t>>("expectedEntryIndex");

// Takes no arguments, so nothing belonging to a particular Application can end up in a row. This
// lets the table exist before the states do: stage_power_perform is listed here although its state
// is registered only by Application::setup. The braced list is copied into the vector, so
// CommandRow has to stay copyable.
std::vector<CommandRow> build_table() {
  // The sources after the handler must follow its parameter order, which differs between commands:
  // prepare_start has `action` before `commandId`, commit_start has `executeAt` after it. Swapping
  // two sources of one type, such as `cc` and `value` in midi_control_change, still compiles and
  // sends the wrong message. For example, local_session_cancel_start with {"operation": 1,
  // "commandId": "c"} calls its handler with the LAN state, 1 and "c". The wrapper matters too:
  // that row is run_sync, and its answer has arrived when handle_invoke returns, whereas callers
  // of run_task rows have to wait for theirs.
  return {
      run_inline("metro_set", metro_set, engine, arg<double>("bpm"), arg<uint32_t>("beats"),
                 arg<double>("phaseSeconds")),
      run_task("save_text", save_text, services, path_arg<string>("path"), arg<string>("contents")),
      run_task("read_text", read_text, services, path_arg<string>("path")),
      run_task_blocking("audio_init", audio_init, app_handle, arg<vector<audio::AudioRouteInput>>("outputs"),
                        arg<string>("metroOutputId"), arg<optional<string>>("outputMode"),
                        arg<optional<bool>>("force")),
      run_task_blocking("audio_load", audio_load, engine, path_arg<string>("path")),
      run_sync("audio_play", audio_play, engine),
      run_sync("audio_seek", audio_seek, engine, arg<double>("seconds")),
      run_inline("audio_clock", audio_clock, engine),
      run_sync("audio_pause", audio_pause, engine),
      run_sync("audio_peaks", audio_peaks, engine, arg<uint64_t>("buckets"), arg<optional<string>>("stemId")),
      run_sync("metro_sound", metro_sound, engine, arg<uint32_t>("sound")),
      run_task_blocking("file_digest", file_digest, path_arg<string>("path")),
      run_task("upload_file", upload_file, path_arg<string>("path"), arg<string>("url"),
               arg<std::map<string, string>>("headers"), channel("onProgress")),
      run_sync("path_exists", path_exists, arg<string>("path")),
      run_task("ab_host_open", ab_host_open, app_handle, path_arg<optional<string>>("preferredPath")),
      run_sync("audio_unload", audio_unload, engine),
      run_sync("audio_status", audio_status, engine),
      run_inline("audio_setlist", audio_setlist, app_handle, engine,
                 arg<vector<audio::setlist::SetlistSongInput>>("songs")),
      run_sync("audio_play_at", audio_play_at, engine, arg<double>("deadlineMs"), arg<uint64_t>("generation"),
               arg<optional<double>>("seconds"), arg<optional<double>>("outputLatencyMs")),
      run_sync("metro_enabled", metro_enabled, engine, arg<bool>("on")),
      run_sync("audio_volumes", audio_volumes, engine, arg<optional<double>>("backing"),
               arg<optional<double>>("metro")),
      run_task("ab_host_status", ab_host_status, ab_host_core),
      run_task("ab_host_launch", ab_host_launch, app_handle, ab_host_core,
               path_arg<optional<string>>("preferredPath")),
      run_sync("audio_set_stem", audio_set_stem, engine, arg<string>("id"), arg<bool>("enabled"),
               arg<double>("volume"), arg<double>("offsetMs"), arg<string>("outputId")),
      run_task("ab_host_prepare", ab_host_prepare, ab_host_core, audio_second, arg<string>("targetId"),
               arg<uint8_t>("program"), arg<vector<ab_host::AbControl>>("ccs"), expected_track, expected_entry),
      run_task("ab_host_control", ab_host_control, ab_host_core, audio_second, arg<string>("targetId"),
               arg<vector<ab_host::AbControl>>("ccs"), expected_track, expected_entry),
      run_task("midi_list_ports", midi_list_ports, midi_core),
      run_task("midi_sync_ports", midi_sync_ports, midi_core, arg<vector<string>>("portNames"),
               arg<optional<bool>>("reopen")),
      run_sync("midi_send_sysex", midi_send_sysex, midi_core, arg<string>("portName"),
               arg<vector<uint8_t>>("data")),
      run_sync("midi_send_block", midi_send_block, midi_core, arg<string>("portName"), arg<uint8_t>("channel"),
               arg<optional<uint8_t>>("program"), arg<vector<std::array<uint8_t, 2>>>("ccs")),
      run_sync("audio_set_stems", audio_set_stems, engine, arg<vector<audio::AudioStemStateInput>>("stems")),
      run_task("ab_host_activate", ab_host_activate, ab_host_core, audio_second, arg<string>("targetId"),
               arg<uint64_t>("generation"), expected_track, expected_entry),
      run_task_blocking("audio_load_stems", audio_load_stems, engine, arg<vector<audio::AudioStemInput>>("stems")),
      run_sync("audio_click_only", audio_click_only, engine, arg<double>("duration")),
      run_sync("audio_set_offset", audio_set_offset, engine, arg<double>("ms")),
      run_task_blocking("native_group_bind", native_group_bind, app_handle, arg<string>("code"),
                        arg<json::Value>("queue"), arg<vector<json::Value>>("songs"), arg<uint64_t>("generation"),
                        arg<optional<vector<native_group::Resource>>>("catalog")),
      run_task("ab_host_load_bank", ab_host_load_bank, ab_host_core, audio_second, arg<string>("bankId"),
               arg<vector<ab_host::AbBankSlot>>("slots"), expected_track, expected_entry),
      run_sync("audio_manual_midi", audio_manual_midi, app_handle, engine, arg<string>("trackId"),
               arg<uint32_t>("entryIndex"), arg<string>("portName"),
               arg<vector<midi::MidiOutputMessage>>("messages")),
      run_sync("open_external_url", open_external_url, services, arg<string>("url")),
      run_task("native_group_start", native_group_start, app_handle, arg<string>("socketId"),
               arg<uint64_t>("lanOperation"), arg<string>("commandId"), arg<json::Value>("action")),
      run_sync("midi_send_messages", midi_send_messages, midi_core, arg<string>("portName"),
               arg<vector<midi::MidiOutputMessage>>("messages")),
      run_task("audio_list_outputs", audio_list_outputs, services),
      run_sync("audio_cancel_start", audio_cancel_start, engine, arg<uint64_t>("generation")),
      run_task_blocking("find_library_audio", find_library_audio, path_arg<string>("folder"),
                        path_arg<vector<string>>("fileNames")),
      run_task("local_session_host", local_session_host, app_handle, lan, arg<string>("code"), arg<string>("name")),
      run_task_blocking("local_session_join", local_session_join, app_handle, lan, arg<string>("code"),
                        arg<string>("name"), arg<optional<string>>("address")),
      run_sync("local_session_send", local_session_send, lan, arg<local_session::TransportAction>("action"),
               arg<string>("commandId")),
      run_sync("stage_power_perform", stage_power_perform, state<stage_power::StagePowerState>(),
               arg<bool>("active")),
      run_task_blocking("native_group_unbind", native_group_unbind, app_handle,
                        state<native_group::NativeGroupState>()),
      run_sync("midi_program_change", midi_program_change, midi_core, arg<string>("portName"),
               arg<uint8_t>("channel"), arg<uint8_t>("program")),
      run_sync("midi_control_change", midi_control_change, midi_core, arg<string>("portName"),
               arg<uint8_t>("channel"), arg<uint8_t>("cc"), arg<uint8_t>("value")),
      run_sync("local_session_clock", local_session_clock),
      run_sync("local_session_ready", local_session_ready, lan, arg<bool>("ready"),
               arg<optional<native_group::QueueReadyFor>>("readyFor")),
      run_task("local_session_leave", local_session_leave, app_handle, lan),
      run_task_blocking("audio_prefetch_stems", audio_prefetch_stems, engine, path_arg<vector<string>>("paths")),
      run_sync("audio_cancel_setlist", audio_cancel_setlist, engine),
      run_sync("audio_backing_volume", audio_backing_volume, engine, arg<double>("volume")),
      run_task_blocking("copy_audio_to_folder", copy_audio_to_folder, path_arg<string>("sourcePath"),
                        path_arg<string>("folder")),
      run_task("midi_list_input_ports", midi_list_input_ports, midi_core),
      run_task("midi_sync_input_ports", midi_sync_input_ports, app_handle, midi_core,
               arg<vector<string>>("portNames")),
      run_task("audio_list_output_info", audio_list_output_info, services, arg<optional<bool>>("skipAsio")),
      run_sync("audio_performance_plan", audio_performance_plan, engine, arg<audio::PerformancePlanInput>("plan")),
      run_sync("native_live_socket_open", native_live_socket_open, app_handle, sockets, arg<string>("id"),
               arg<string>("url")),
      run_sync("native_live_socket_send", native_live_socket_send, sockets, arg<string>("id"), arg<string>("data")),
      run_sync("audio_set_playback_rate", audio_set_playback_rate, engine, arg<double>("playbackRate")),
      run_sync("native_live_socket_close", native_live_socket_close, app_handle, sockets, arg<string>("id")),
      run_task("download_audio_to_folder", download_audio_to_folder, arg<string>("url"), arg<string>("authorization"),
               path_arg<string>("folder"), path_arg<string>("fileName"), arg<string>("checksum")),
      run_sync("native_group_start_cancel", native_group_start_cancel, state<native_start::NativeStartState>(),
               arg<string>("commandId")),
      run_sync("audio_claim_manual_preset", audio_claim_manual_preset, engine, arg<string>("trackId"),
               arg<uint32_t>("entryIndex")),
      run_task("ab_host_activate_bank_slot", ab_host_activate_bank_slot, ab_host_core, audio_second,
               arg<uint8_t>("slot"), arg<optional<string>>("bankId"), expected_track, expected_entry),
      run_inline("local_session_commit_start", local_session_commit_start, lan, arg<uint64_t>("operation"),
                 arg<string>("commandId"), arg<double>("executeAt")),
      run_sync("local_session_cancel_start", local_session_cancel_start, lan, arg<uint64_t>("operation"),
               arg<string>("commandId")),
      run_inline("local_session_prepare_start", local_session_prepare_start, lan, arg<uint64_t>("operation"),
                 arg<local_session::TransportAction>("action"), arg<string>("commandId")),
      run_inline("audio_schedule_midi_timeline", audio_schedule_midi_timeline, app_handle, engine,
                 arg<vector<audio::ScheduledMidiCue>>("cues")),
      run_inline("audio_schedule_preset_timeline", audio_schedule_preset_timeline, app_handle, engine,
                 arg<vector<audio::ScheduledPresetBlock>>("blocks"), arg<bool>("replayCurrent")),
  };
}

}  // namespace

// Hands out a reference to one table shared by the whole process. It is const, so rows are never
// added or moved after construction, and pointers or references into it stay valid until static
// objects are destroyed at exit.
const std::vector<CommandRow>& command_table() {
  // Built on the first call rather than at load time, which avoids depending on the initialisation
  // order of other source files. The language makes this initialisation thread-safe: if two
  // threads arrive first together, one builds and the other waits. Should building throw, the next
  // call tries again. A new command therefore belongs in build_table, as nothing can be appended
  // here later.
  static const std::vector<CommandRow> table = build_table();
  return table;
}

}  // namespace gw::app
