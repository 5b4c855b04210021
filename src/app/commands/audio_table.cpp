/*
 * Builds the list that ties each audio command name to its handler, the way it is run and where
 * its arguments come from. The way of running follows the work: quick changes to the engine run
 * synchronously, output set-up goes to the pool, and loading and device listing run as tasks.
 * Manual MIDI starts synchronously but is answered later, from the queued job. Sources are matched
 * to handler parameters by position.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/audio_commands.h"
#include "app/commands/rows.h"

namespace gw::app::commands {

// A new command needs a handler declared in the header and a row here. The row must name one
// source for each handler parameter, in the same order, apart from the callback that the
// answer-later form supplies itself.
std::vector<CommandRow> audio_rows() {
  using std::optional;
  using std::string;
  using std::uint32_t;
  using std::uint64_t;
  using std::vector;
  // One descriptor serves the rows that take the engine; it says where to find the engine and does
  // not hold it.
  constexpr auto engine = state<audio::AudioEngine>();
  // Both the command names and the argument names are part of what the page sends, so they must
  // change on both sides together. Optional sources, such as the levels of audio_volumes, let the
  // page leave a value out. Choose the synchronous form only for handlers that do not wait on
  // devices or files, since they run on the thread that takes the command.
  return {
      run_sync("metro_set", metro_set, engine, arg<double>("bpm"), arg<uint32_t>("beats"), arg<double>("phaseSeconds")),
      run_sync("metro_sound", metro_sound, engine, arg<uint32_t>("sound")),
      run_sync("metro_enabled", metro_enabled, engine, arg<bool>("on")),
      // Opening devices blocks, so the whole set-up runs on the pool; its failure is answered alone.
      run_on_pool("audio_init", "", audio_init, app_handle, arg<vector<audio::AudioRouteInput>>("outputs"),
                  arg<string>("metroOutputId"), arg<optional<string>>("outputMode"), arg<optional<bool>>("force")),
      // The engine hands decoding to the pool itself.
      run_task("audio_load", audio_load, engine, path_arg<string>("path")),
      run_task("audio_load_stems", audio_load_stems, engine, arg<vector<audio::AudioStemInput>>("stems")),
      run_task("audio_prefetch_stems", audio_prefetch_stems, engine, path_arg<vector<string>>("paths")),
      run_sync("audio_play", audio_play, engine),
      run_sync("audio_seek", audio_seek, engine, arg<double>("seconds")),
      run_sync("audio_clock", audio_clock, engine),
      run_sync("audio_pause", audio_pause, engine),
      run_sync("audio_peaks", audio_peaks, engine, arg<uint64_t>("buckets"), arg<optional<string>>("stemId")),
      run_sync("audio_unload", audio_unload, engine),
      run_sync("audio_status", audio_status, engine),
      run_sync("audio_setlist", audio_setlist, app_handle, engine,
               arg<vector<audio::setlist::SetlistSongInput>>("songs")),
      run_sync("audio_play_at", audio_play_at, engine, arg<double>("deadlineMs"), arg<uint64_t>("generation"),
               arg<optional<double>>("seconds"), arg<optional<double>>("outputLatencyMs")),
      run_sync("audio_volumes", audio_volumes, engine, arg<optional<double>>("backing"),
               arg<optional<double>>("metro")),
      run_sync("audio_set_stem", audio_set_stem, engine, arg<string>("id"), arg<bool>("enabled"), arg<double>("volume"),
               arg<double>("offsetMs"), arg<string>("outputId")),
      run_sync("audio_set_stems", audio_set_stems, engine, arg<vector<audio::AudioStemStateInput>>("stems")),
      run_sync("audio_click_only", audio_click_only, engine, arg<double>("duration")),
      run_sync("audio_set_offset", audio_set_offset, engine, arg<double>("ms")),
      run_sync_answer_later("audio_manual_midi", audio_manual_midi, engine, state<midi::MidiCore>("midi"),
                            arg<string>("trackId"), arg<uint32_t>("entryIndex"), arg<string>("portName"),
                            arg<vector<midi::MidiOutputMessage>>("messages")),
      run_task("audio_list_outputs", audio_list_outputs, services),
      run_task("audio_list_output_info", audio_list_output_info, services, arg<optional<bool>>("skipAsio")),
      run_sync("audio_cancel_start", audio_cancel_start, engine, arg<uint64_t>("generation")),
      run_sync("audio_cancel_setlist", audio_cancel_setlist, engine),
      run_sync("audio_backing_volume", audio_backing_volume, engine, arg<double>("volume")),
      run_sync("audio_performance_plan", audio_performance_plan, engine, arg<audio::PerformancePlanInput>("plan")),
      run_sync("audio_set_playback_rate", audio_set_playback_rate, engine, arg<double>("playbackRate")),
      run_sync("audio_claim_manual_preset", audio_claim_manual_preset, engine, arg<string>("trackId"),
               arg<uint32_t>("entryIndex")),
      run_sync("audio_schedule_midi_timeline", audio_schedule_midi_timeline, app_handle, engine,
               arg<vector<audio::ScheduledMidiCue>>("cues")),
      run_sync("audio_schedule_preset_timeline", audio_schedule_preset_timeline, app_handle, engine,
               arg<vector<audio::ScheduledPresetBlock>>("blocks"), arg<bool>("replayCurrent")),
  };
}

}  // namespace gw::app::commands
