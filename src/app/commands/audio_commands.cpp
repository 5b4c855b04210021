#include "app/commands/audio_commands.h"

#include <algorithm>
#include <chrono>

#include "app/companion_audio.h"
#include "audio/devices/device_listing.h"
#include "audio/output_config.h"
#include "audio/peaks.h"

namespace gw::app::commands {

Reply metro_set(Engine engine, double bpm, std::uint32_t beats, double phase_seconds) {
  engine->set_metronome(bpm, beats, phase_seconds);
  return null_reply();
}

// The front end places scheduled starts on this clock, so the three values are read without a lock and
// as close together as possible.
Reply audio_clock(Engine engine) {
  const audio::EngineState& st = *engine->state;
  const auto elapsed = std::max(std::chrono::steady_clock::now() - st.epoch, std::chrono::steady_clock::duration{});
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  const double now_ms = (static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
  const std::uint64_t generation = st.transport_generation.load();
  const double latency_ms = st.bridge_mode.load() ? 0.0 : static_cast<double>(st.output_latency_us.load()) / 1000.0;

  json::OrderedValue reply = json::OrderedValue::object();
  reply["nowMs"] = now_ms;
  reply["generation"] = generation;
  reply["outputLatencyMs"] = latency_ms;
  return reply;
}

Reply audio_setlist(AppHandle, Engine, std::vector<audio::setlist::SetlistSongInput>) {
  return not_available("audio_setlist");
}
Reply audio_schedule_midi_timeline(AppHandle, Engine, std::vector<audio::ScheduledMidiCue>) {
  return not_available("audio_schedule_midi_timeline");
}
Reply audio_schedule_preset_timeline(AppHandle, Engine, std::vector<audio::ScheduledPresetBlock>, bool) {
  return not_available("audio_schedule_preset_timeline");
}

Result<std::uint32_t> configure_outputs_blocking(const AppHandle& app, std::vector<audio::AudioRouteInput> outputs,
                                                 const std::string& metro_output_id,
                                                 const std::optional<std::string>& output_mode,
                                                 std::optional<bool> force) {
  auto engine = app.state<audio::AudioEngine>();
  CompanionAudio companion(*app.state<ab_host::AbHostCore>());
  return engine->configure_outputs(companion, std::move(outputs), metro_output_id, output_mode, force.value_or(false));
}

rt::Task<Reply> audio_init(AppHandle app, std::vector<audio::AudioRouteInput> outputs, std::string metro_output_id,
                           std::optional<std::string> output_mode, std::optional<bool> force) {
  auto job = co_await rt::run_blocking([app = std::move(app), outputs = std::move(outputs),
                                        metro = std::move(metro_output_id), mode = std::move(output_mode),
                                        force]() mutable {
    return configure_outputs_blocking(app, std::move(outputs), metro, mode, force);
  });
  if (!job.ok()) co_return err(job.error_text());
  Result<std::uint32_t> rate = std::move(job).value();
  if (!rate) co_return std::move(rate).error();
  co_return json::OrderedValue(*rate);
}

namespace {

Reply duration_reply(Result<double> loaded) {
  if (!loaded) return std::move(loaded).error();
  return json::OrderedValue(loaded.value());
}

Reply done(Result<void> outcome) {
  if (!outcome) return std::move(outcome).error();
  return null_reply();
}

// The layer is made on the blocking pool the first time; the listings themselves run in their task.
rt::Task<std::shared_ptr<audio::devices::DeviceLayer>> device_layer(std::shared_ptr<const CommandServices> services) {
  if (auto layer = services->device_layer->made()) co_return layer;
  auto made = co_await rt::run_blocking([slot = services->device_layer] { return slot->get(); });
  if (!made.ok()) co_return nullptr;
  co_return std::move(made).value();
}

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

rt::Task<Reply> audio_load(Engine engine, std::string path) {
  co_return duration_reply(co_await engine->load(std::move(path)));
}

rt::Task<Reply> audio_load_stems(Engine engine, std::vector<audio::AudioStemInput> stems) {
  co_return duration_reply(co_await engine->load_stems(std::move(stems)));
}

rt::Task<Reply> audio_prefetch_stems(Engine engine, std::vector<std::string> paths) {
  co_return done(co_await engine->prefetch_stems(std::move(paths)));
}

// Listing never fails: without a layer there is nothing to list.
rt::Task<Reply> audio_list_outputs(std::shared_ptr<const CommandServices> services) {
  json::OrderedValue ids = json::OrderedValue::array();
  if (auto layer = co_await device_layer(services)) {
    for (std::string& id : audio::list_output_ids(*layer)) ids.push_back(std::move(id));
  }
  co_return ids;
}

rt::Task<Reply> audio_list_output_info(std::shared_ptr<const CommandServices> services, std::optional<bool> skip_asio) {
  json::OrderedValue list = json::OrderedValue::array();
  if (auto layer = co_await device_layer(services)) {
    for (const audio::AudioOutputInfo& info : audio::list_output_info(*layer, skip_asio.value_or(false))) {
      list.push_back(to_json(info));
    }
  }
  co_return list;
}

Reply audio_play(Engine engine) {
  audio::AudioEngine::play(engine->state);
  return null_reply();
}

Reply audio_seek(Engine engine, double seconds) {
  audio::AudioEngine::seek(*engine->state, seconds);
  return null_reply();
}

Reply audio_pause(Engine engine) {
  audio::AudioEngine::pause(*engine->state);
  return null_reply();
}

Reply audio_peaks(Engine engine, std::uint64_t buckets, std::optional<std::string> stem_id) {
  const std::vector<float> peaks = audio::loaded_stem_peaks(engine->state->stems_slot.load(), buckets, stem_id);
  return json::OrderedValue(audio::peaks_to_json(peaks));
}

Reply metro_sound(Engine engine, std::uint32_t sound) {
  engine->set_metronome_sound(sound);
  return null_reply();
}

Reply audio_unload(Engine engine) {
  engine->unload();
  return null_reply();
}

Reply audio_status(Engine engine) { return audio::AudioEngine::status_snapshot(*engine->state).to_json(); }

Reply audio_play_at(Engine engine, double deadline_ms, std::uint64_t generation, std::optional<double> seconds,
                    std::optional<double> output_latency_ms) {
  return done(audio::AudioEngine::play_at_if_available(engine->state, deadline_ms, generation, seconds,
                                                       output_latency_ms));
}

Reply metro_enabled(Engine engine, bool on) {
  engine->set_metronome_enabled(on);
  return null_reply();
}

Reply audio_volumes(Engine engine, std::optional<double> backing, std::optional<double> metro) {
  engine->set_volumes(backing, metro);
  return null_reply();
}

Reply audio_set_stem(Engine engine, std::string id, bool enabled, double volume, double offset_ms,
                     std::string output_id) {
  return done(audio::AudioEngine::set_stem(*engine->state, id, enabled, volume, offset_ms, output_id));
}

Reply audio_set_stems(Engine engine, std::vector<audio::AudioStemStateInput> stems) {
  return done(audio::AudioEngine::set_stems(*engine->state, stems));
}

Reply audio_click_only(Engine engine, double duration) {
  engine->click_only(duration);
  return null_reply();
}

Reply audio_set_offset(Engine engine, double ms) {
  engine->audio_set_offset(ms);
  return null_reply();
}

Reply audio_manual_midi(AppHandle, Engine, std::string, std::uint32_t, std::string,
                        std::vector<midi::MidiOutputMessage>) {
  return not_available("audio_manual_midi");
}
Reply audio_cancel_start(Engine engine, std::uint64_t generation) {
  audio::AudioEngine::cancel_start(*engine->state, generation);
  return null_reply();
}
Reply audio_cancel_setlist(Engine) { return not_available("audio_cancel_setlist"); }
Reply audio_backing_volume(Engine engine, double volume) {
  engine->set_backing_volume(volume);
  return null_reply();
}
Reply audio_performance_plan(Engine, audio::PerformancePlanInput) { return not_available("audio_performance_plan"); }
Reply audio_set_playback_rate(Engine engine, double playback_rate) {
  return json::OrderedValue(engine->set_playback_rate_clamped(playback_rate));
}
Reply audio_claim_manual_preset(Engine, std::string, std::uint32_t) {
  return not_available("audio_claim_manual_preset");
}

}  // namespace gw::app::commands
