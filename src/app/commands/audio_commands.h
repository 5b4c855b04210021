/*
 * Declares the handlers that the audio command table binds to names, in three forms. Plain
 * functions return their reply directly, tasks return it after awaiting slower work, and the
 * manual MIDI handler returns nothing and answers through a callback. Handlers take their
 * parameters by value, so a task or a queued job can own them after the caller has gone on. The
 * set-list and output helpers are declared here too, so other code can use them without going
 * through a command.
 */
#pragma once
// Commands of the audio engine: transport, metronome, levels, stems, plans, set lists and outputs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "audio/facade/audio_engine.h"
#include "audio/records/cue_records.h"
#include "audio/records/plan_records.h"
#include "audio/records/route_records.h"
#include "audio/records/setlist_song.h"
#include "audio/setlist/setlist_peers.h"
#include "midi/midi_core.h"
#include "midi/midi_message.h"

namespace gw::app::commands {

using Engine = std::shared_ptr<audio::AudioEngine>;

// The table passes arguments by position, so the parameter order here and the order of the row's
// sources must change together.
Reply metro_set(Engine engine, double bpm, std::uint32_t beats, double phase_seconds);
Reply audio_clock(Engine engine);
// The set list's peers from the application's states: the MIDI core, the companion and its preset timelines.
audio::setlist::SetlistPeers setlist_peers(const AppHandle& app);
// Lets a caller that already holds both pointers build the peers without an application handle;
// the overload above looks them up and calls this one.
audio::setlist::SetlistPeers setlist_peers(std::shared_ptr<midi::MidiCore> midi,
                                           std::shared_ptr<ab_host::AbHostCore> companion);
// Answers with the generation number of the started set list.
Reply audio_setlist(AppHandle app, Engine engine, std::vector<audio::setlist::SetlistSongInput> songs);
Reply audio_schedule_midi_timeline(AppHandle app, Engine engine, std::vector<audio::ScheduledMidiCue> cues);
Reply audio_schedule_preset_timeline(AppHandle app, Engine engine, std::vector<audio::ScheduledPresetBlock> blocks,
                                     bool replay_current);

// The engine's output configuration with the application's states; runs on the blocking pool.
Result<std::uint32_t> configure_outputs_blocking(const AppHandle& app, std::vector<audio::AudioRouteInput> outputs,
                                                 const std::string& metro_output_id,
                                                 const std::optional<std::string>& output_mode,
                                                 std::optional<bool> force);
// A command wrapper around configure_outputs_blocking that answers with the number it returns; it
// blocks in the same way.
Reply audio_init(AppHandle app, std::vector<audio::AudioRouteInput> outputs, std::string metro_output_id,
                 std::optional<std::string> output_mode, std::optional<bool> force);
// Refuses a path that fails the regular-file check before the engine sees it; otherwise answers
// with the number the load returned.
rt::Task<Reply> audio_load(Engine engine, std::string path);
rt::Task<Reply> audio_load_stems(Engine engine, std::vector<audio::AudioStemInput> stems);
rt::Task<Reply> audio_prefetch_stems(Engine engine, std::vector<std::string> paths);
// Answers with output ids alone, while the info variant gives a full record for each output and
// can be told to skip ASIO.
rt::Task<Reply> audio_list_outputs(std::shared_ptr<const CommandServices> services);
rt::Task<Reply> audio_list_output_info(std::shared_ptr<const CommandServices> services, std::optional<bool> skip_asio);

Reply audio_play(Engine engine);
Reply audio_seek(Engine engine, double seconds);
Reply audio_pause(Engine engine);
// Without a stem id the choice of what to draw is left to the peaks function.
Reply audio_peaks(Engine engine, std::uint64_t buckets, std::optional<std::string> stem_id);
Reply metro_sound(Engine engine, std::uint32_t sound);
Reply audio_unload(Engine engine);
Reply audio_status(Engine engine);
Reply audio_play_at(Engine engine, double deadline_ms, std::uint64_t generation, std::optional<double> seconds,
                    std::optional<double> output_latency_ms);
Reply metro_enabled(Engine engine, bool on);
Reply audio_volumes(Engine engine, std::optional<double> backing, std::optional<double> metro);
Reply audio_set_stem(Engine engine, std::string id, bool enabled, double volume, double offset_ms,
                     std::string output_id);
Reply audio_set_stems(Engine engine, std::vector<audio::AudioStemStateInput> stems);
Reply audio_click_only(Engine engine, double duration);
Reply audio_set_offset(Engine engine, double ms);
// Sends on the MIDI core's sender thread, after the sends queued before it; answers from there.
void audio_manual_midi(Later later, Engine engine, std::shared_ptr<midi::MidiCore> midi_core, std::string track_id,
                       std::uint32_t entry_index, std::string port_name, std::vector<midi::MidiOutputMessage> messages);
Reply audio_cancel_start(Engine engine, std::uint64_t generation);
Reply audio_cancel_setlist(Engine engine);
Reply audio_backing_volume(Engine engine, double volume);
Reply audio_performance_plan(Engine engine, audio::PerformancePlanInput plan);
// The reply is the rate actually returned by the setter, so callers should use it in place of the
// requested one.
Reply audio_set_playback_rate(Engine engine, double playback_rate);
Reply audio_claim_manual_preset(Engine engine, std::string track_id, std::uint32_t entry_index);

}  // namespace gw::app::commands
