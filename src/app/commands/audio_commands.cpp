/*
 * Carries out the page's audio commands by passing them to the engine and shaping what comes back
 * as a JSON reply. Short commands act on the engine's shared state directly; loading and
 * prefetching first send their paths through a file check on a pool thread and only then await the
 * engine. Set lists and preset timelines also need the MIDI core and the companion, which are
 * looked up in the application's states. Commands with no result of their own answer null, and
 * failures are handed to the page as errors. Manual MIDI differs: it is queued, and answers from
 * the queued job.
 */
#include "app/commands/audio_commands.h"

#include <algorithm>
#include <chrono>

#include "app/companion_audio.h"
#include "audio/decode/peaks.h"
#include "audio/devices/device_listing.h"
#include "audio/engine/mix_params.h"
#include "audio/engine/performance_plan.h"
#include "audio/engine/stem_mix.h"
#include "audio/engine/transport.h"
#include "audio/output/output_config.h"
#include "audio/presets/manual_midi.h"
#include "audio/presets/preset_timeline.h"
#include "audio/setlist/native_setlist.h"
#include "audio/setlist/scheduled_start.h"
#include "audio/timeline/midi_timeline.h"
#include "dataio/digest.h"
#include "midi/midi_core.h"

namespace gw::app::commands {

// Has no failure to report: the values go to the engine as they came, without a range check here,
// and the answer is null.
Reply metro_set(Engine engine, double bpm, std::uint32_t beats, double phase_seconds) {
  audio::set_metronome(*engine->state, bpm, beats, phase_seconds);
  return null_reply();
}

Reply audio_clock(Engine engine) { return audio::engine_clock(*engine->state).to_json(); }

audio::setlist::SetlistPeers setlist_peers(std::shared_ptr<midi::MidiCore> midi,
                                           std::shared_ptr<ab_host::AbHostCore> companion) {
  // The callback holds its own shared pointers to the companion and the MIDI core, so it stays
  // usable after this function has returned and its parameters are gone.
  return {.midi = midi,
          .companion = companion,
          .schedule_presets = [connections = audio::PresetConnections{companion, midi}](
                                  audio::AudioEngine& engine, std::vector<audio::ScheduledPresetBlock> blocks) {
            return audio::schedule_preset_timeline_locked(connections, engine, std::move(blocks), true);
          }};
}

audio::setlist::SetlistPeers setlist_peers(const AppHandle& app) {
  // The companion is looked up with try_state because it may be missing; the peers then carry a
  // null companion pointer.
  return setlist_peers(app.state<midi::MidiCore>(), app.try_state<ab_host::AbHostCore>());
}

// The answer is the generation number of the set list that was started, not null, so the page can
// tell this start from another.
Reply audio_setlist(AppHandle app, Engine engine, std::vector<audio::setlist::SetlistSongInput> songs) {
  Result<std::uint64_t> generation =
      audio::setlist::start_native_setlist(setlist_peers(app), *engine, std::move(songs));
  if (!generation) return std::move(generation).error();
  return json::OrderedValue(*generation);
}
Reply audio_schedule_preset_timeline(AppHandle app, Engine engine, std::vector<audio::ScheduledPresetBlock> blocks,
                                     bool replay_current) {
  // Both connections are looked up with try_state, so a missing companion or MIDI core does not
  // stop the command here; the scheduler receives the null pointer.
  Status scheduled =
      audio::schedule_preset_timeline({app.try_state<ab_host::AbHostCore>(), app.try_state<midi::MidiCore>()}, *engine,
                                      std::move(blocks), replay_current);
  if (!scheduled) return std::move(scheduled).error();
  return null_reply();
}

// Blocks its caller until the engine has configured the outputs, so it belongs on a pool thread.
// The companion adapter is a local that lives just for this call.
Result<std::uint32_t> configure_outputs_blocking(const AppHandle& app, std::vector<audio::AudioRouteInput> outputs,
                                                 const std::string& metro_output_id,
                                                 const std::optional<std::string>& output_mode,
                                                 std::optional<bool> force) {
  auto engine = app.state<audio::AudioEngine>();
  CompanionAudio companion(*app.state<ab_host::AbHostCore>());
  // An absent force counts as false, so a forced set-up has to be asked for explicitly.
  return engine->configure_outputs(companion, std::move(outputs), metro_output_id, output_mode, force.value_or(false));
}

Reply audio_init(AppHandle app, std::vector<audio::AudioRouteInput> outputs, std::string metro_output_id,
                 std::optional<std::string> output_mode, std::optional<bool> force) {
  Result<std::uint32_t> rate = configure_outputs_blocking(app, std::move(outputs), metro_output_id, output_mode, force);
  if (!rate) return std::move(rate).error();
  return json::OrderedValue(*rate);
}

namespace {

// Turns a load's outcome into the page's answer: the number the engine returned on success, its
// error otherwise.
Reply duration_reply(Result<double> loaded) {
  if (!loaded) return std::move(loaded).error();
  return json::OrderedValue(loaded.value());
}

// For commands that can fail but have nothing to tell on success: the error is passed on, success
// becomes null.
Reply done(Result<void> outcome) {
  if (!outcome) return std::move(outcome).error();
  return null_reply();
}

// Opening a pipe or a device as audio can wait forever on a pool thread and leave the command unanswered;
// such paths never reach the engine. Paths that cannot be read are the engine's to report.
rt::Task<Status> only_regular_files(std::vector<std::string> paths) {
  // The checks touch the file system, so they run on a blocking thread while the coroutine is
  // suspended. The job owns the path list, as it was moved into the capture.
  auto job = co_await rt::run_blocking([paths = std::move(paths)]() -> Status {
    // Stops at the first refused path: with three paths and the second refused, the third is not
    // looked at and the error names the second. An empty list passes.
    for (const std::string& path : paths) {
      auto checked = dataio::check_regular_file(path);
      if (checked.ok()) continue;
      // A path with an embedded NUL is reported without the path in front, so that the NUL does
      // not end up inside the message.
      if (path.find('\0') != std::string::npos) return checked;
      return err(path + ": " + checked.error_text());
    }
    return {};
  });
  // Two layers of failure are told apart: the job itself may fail, which is reported here, or it
  // may finish and return the status of the paths, which is unwrapped below.
  if (!job.ok()) co_return err(job.error_text());
  co_return std::move(job).value();
}

// The keys are the names the page reads, so isDefault is spelled differently from the record's
// is_default.
json::OrderedValue to_json(const audio::AudioOutputInfo& info) {
  json::OrderedValue o = json::OrderedValue::object();
  o["id"] = info.id;
  o["name"] = info.name;
  o["backend"] = info.backend;
  o["channels"] = info.channels;
  o["isDefault"] = info.is_default;
  return o;
}

}  // namespace

// The engine is awaited only after the check has passed. Parameters are taken by value because the
// coroutine keeps them in its frame across suspensions, where a reference could outlive its
// target.
rt::Task<Reply> audio_load(Engine engine, std::string path) {
  if (auto checked = co_await only_regular_files({path}); !checked) co_return std::move(checked).error();
  co_return duration_reply(co_await engine->load(std::move(path)));
}

rt::Task<Reply> audio_load_stems(Engine engine, std::vector<audio::AudioStemInput> stems) {
  // The check takes its own copies of the paths, which leaves the stems whole for the move into
  // the engine afterwards. One refused stem stops the entire load.
  std::vector<std::string> paths;
  for (const audio::AudioStemInput& stem : stems) paths.push_back(stem.path);
  if (auto checked = co_await only_regular_files(std::move(paths)); !checked) co_return std::move(checked).error();
  co_return duration_reply(co_await engine->load_stems(std::move(stems)));
}

rt::Task<Reply> audio_prefetch_stems(Engine engine, std::vector<std::string> paths) {
  // The list is copied into the check, not moved, because the engine still needs it on the next
  // line.
  if (auto checked = co_await only_regular_files(paths); !checked) co_return std::move(checked).error();
  co_return done(co_await engine->prefetch_stems(std::move(paths)));
}

// A backend that cannot be read lists nothing; only devices that do not answer at all fail the listing.
rt::Task<Reply> audio_list_outputs(std::shared_ptr<const CommandServices> services) {
  auto listed = co_await SharedDeviceLayer::list_outputs(services->device_layer, false);
  if (!listed) co_return std::move(listed).error();
  json::OrderedValue ids = json::OrderedValue::array();
  // The listing belongs to this coroutine, so the ids can be moved out of it. No outputs gives an
  // empty array, not an error.
  for (audio::AudioOutputInfo& info : *listed) ids.push_back(std::move(info.id));
  co_return ids;
}

rt::Task<Reply> audio_list_output_info(std::shared_ptr<const CommandServices> services, std::optional<bool> skip_asio) {
  // An absent flag counts as false, which makes the listing the same one that audio_list_outputs
  // asks for.
  auto listed = co_await SharedDeviceLayer::list_outputs(services->device_layer, skip_asio.value_or(false));
  if (!listed) co_return std::move(listed).error();
  json::OrderedValue list = json::OrderedValue::array();
  for (const audio::AudioOutputInfo& info : *listed) list.push_back(to_json(info));
  co_return list;
}

Reply audio_play(Engine engine) {
  audio::play(engine->state);
  return null_reply();
}

Reply audio_seek(Engine engine, double seconds) {
  audio::seek(*engine->state, seconds);
  return null_reply();
}

Reply audio_pause(Engine engine) {
  audio::pause(*engine->state);
  return null_reply();
}

Reply audio_peaks(Engine engine, std::uint64_t buckets, std::optional<std::string> stem_id) {
  // The slot is read once, so all the peaks of one answer come from the same loaded stems, even if
  // another load replaces them meanwhile.
  const std::vector<float> peaks = audio::loaded_stem_peaks(engine->state->stems_slot.load(), buckets, stem_id);
  return json::OrderedValue(audio::peaks_to_json(peaks));
}

Reply metro_sound(Engine engine, std::uint32_t sound) {
  audio::set_metronome_sound(*engine->state, sound);
  return null_reply();
}

Reply audio_unload(Engine engine) {
  engine->unload();
  return null_reply();
}

Reply audio_status(Engine engine) { return audio::status_snapshot(*engine->state).to_json(); }

// The optional values are handed on as they came, so the engine, not this command, decides what an
// absent position or latency means.
Reply audio_play_at(Engine engine, double deadline_ms, std::uint64_t generation, std::optional<double> seconds,
                    std::optional<double> output_latency_ms) {
  return done(audio::play_at_if_available(engine->state, deadline_ms, generation, seconds, output_latency_ms));
}

Reply metro_enabled(Engine engine, bool on) {
  audio::set_metronome_enabled(*engine->state, on);
  return null_reply();
}

// Each level is optional and passed on separately, so the page can send one without inventing a
// value for the other.
Reply audio_volumes(Engine engine, std::optional<double> backing, std::optional<double> metro) {
  audio::set_volumes(*engine->state, backing, metro);
  return null_reply();
}

Reply audio_set_stem(Engine engine, std::string id, bool enabled, double volume, double offset_ms,
                     std::string output_id) {
  return done(audio::set_stem(*engine->state, id, enabled, volume, offset_ms, output_id));
}

Reply audio_set_stems(Engine engine, std::vector<audio::AudioStemStateInput> stems) {
  return done(audio::set_stems(*engine->state, stems));
}

Reply audio_click_only(Engine engine, double duration) {
  engine->click_only(duration);
  return null_reply();
}

Reply audio_set_offset(Engine engine, double ms) {
  audio::set_offset(*engine->state, ms);
  return null_reply();
}

void audio_manual_midi(Later later, Engine engine, std::shared_ptr<midi::MidiCore> midi_core, std::string track_id,
                       std::uint32_t entry_index, std::string port_name,
                       std::vector<midi::MidiOutputMessage> messages) {
  // Behind the page's earlier sends, and off the command thread, like every send of the page.
  midi_core->queue([later = std::move(later), midi = midi_core, engine = std::move(engine),
                    track_id = std::move(track_id), entry_index, port_name = std::move(port_name),
                    messages = std::move(messages)]() mutable {
    Result<bool> sent = audio::send_manual_midi(*midi, *engine, track_id, entry_index, port_name, std::move(messages));
    // The callback is called once on either path. A false result is still a success and reaches
    // the page as false, separate from an error.
    if (!sent) return later(std::move(sent).error());
    later(json::OrderedValue(*sent));
  });
}
Reply audio_cancel_start(Engine engine, std::uint64_t generation) {
  audio::cancel_start(*engine->state, generation);
  return null_reply();
}
Reply audio_cancel_setlist(Engine engine) {
  engine->cancel_setlist();
  return null_reply();
}
Reply audio_backing_volume(Engine engine, double volume) {
  audio::set_backing_volume(*engine->state, volume);
  return null_reply();
}
Reply audio_performance_plan(Engine engine, audio::PerformancePlanInput plan) {
  return done(audio::apply_performance_plan(*engine->state, std::move(plan)));
}
// The timeline receives shared pointers to the MIDI core and the engine's state, along with the
// engine's own timeline generation.
Reply audio_schedule_midi_timeline(AppHandle app, Engine engine, std::vector<audio::ScheduledMidiCue> cues) {
  return done(audio::schedule_midi_timeline(app.state<midi::MidiCore>(), engine->state,
                                            engine->midi_timeline_generation, std::move(cues)));
}
// Answers with the rate that the setter returned, which may differ from the one requested because
// the setter clamps it.
Reply audio_set_playback_rate(Engine engine, double playback_rate) {
  return json::OrderedValue(audio::set_playback_rate_clamped(*engine->state, playback_rate));
}
// The result of the claim is the answer itself, so the page has to read it and not just check for
// an error.
Reply audio_claim_manual_preset(Engine engine, std::string track_id, std::uint32_t entry_index) {
  return json::OrderedValue(engine->claim_manual_preset(track_id, entry_index));
}

}  // namespace gw::app::commands
