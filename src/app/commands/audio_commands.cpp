#include "app/commands/audio_commands.h"

#include "audio/decode/peaks.h"
#include "audio/devices/device_listing.h"
#include "audio/engine/mix_params.h"
#include "audio/engine/stem_mix.h"
#include "audio/engine/transport.h"
#include "audio/output/output_config.h"
#include "audio/setlist/scheduled_start.h"

namespace gw::app::commands {

Reply metro_set(Engine engine, double bpm, std::uint32_t beats, double phase_seconds) {
  audio::set_metronome(*engine->state, bpm, beats, phase_seconds);
  return null_reply();
}

Reply audio_clock(Engine engine) { return audio::engine_clock(*engine->state).to_json(); }

Reply audio_setlist(AppHandle, Engine, std::vector<audio::setlist::SetlistSongInput>) {
  return not_available("audio_setlist");
}
Reply audio_schedule_midi_timeline(AppHandle, Engine, std::vector<audio::ScheduledMidiCue>) {
  return not_available("audio_schedule_midi_timeline");
}
Reply audio_schedule_preset_timeline(AppHandle, Engine, std::vector<audio::ScheduledPresetBlock>, bool) {
  return not_available("audio_schedule_preset_timeline");
}

namespace {

// The companion connection is not part of this build: every request fails, so the companion output mode
// answers that the companion does not answer, and the direct mode never asks.
class UnconnectedCompanion final : public audio::Companion {
 public:
  Result<json::Value> send_command(const json::Value&) override {
    return err("the companion connection is not available in this build");
  }
};

}  // namespace

Result<std::uint32_t> configure_outputs_blocking(const AppHandle& app, std::vector<audio::AudioRouteInput> outputs,
                                                 const std::string& metro_output_id,
                                                 const std::optional<std::string>& output_mode,
                                                 std::optional<bool> force) {
  auto engine = app.state<audio::AudioEngine>();
  UnconnectedCompanion companion;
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

Reply audio_play_at(Engine engine, double deadline_ms, std::uint64_t generation, std::optional<double> seconds,
                    std::optional<double> output_latency_ms) {
  return done(audio::play_at_if_available(engine->state, deadline_ms, generation, seconds, output_latency_ms));
}

Reply metro_enabled(Engine engine, bool on) {
  audio::set_metronome_enabled(*engine->state, on);
  return null_reply();
}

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

Reply audio_manual_midi(AppHandle, Engine, std::string, std::uint32_t, std::string,
                        std::vector<midi::MidiOutputMessage>) {
  return not_available("audio_manual_midi");
}
Reply audio_cancel_start(Engine engine, std::uint64_t generation) {
  audio::cancel_start(*engine->state, generation);
  return null_reply();
}
Reply audio_cancel_setlist(Engine) { return not_available("audio_cancel_setlist"); }
Reply audio_backing_volume(Engine engine, double volume) {
  audio::set_backing_volume(*engine->state, volume);
  return null_reply();
}
Reply audio_performance_plan(Engine, audio::PerformancePlanInput) { return not_available("audio_performance_plan"); }
Reply audio_set_playback_rate(Engine engine, double playback_rate) {
  return json::OrderedValue(audio::set_playback_rate_clamped(*engine->state, playback_rate));
}
Reply audio_claim_manual_preset(Engine, std::string, std::uint32_t) {
  return not_available("audio_claim_manual_preset");
}

}  // namespace gw::app::commands
