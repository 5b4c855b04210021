#include "app/commands/audio_commands.h"

#include <algorithm>
#include <chrono>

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

rt::Task<Reply> audio_init(AppHandle, std::vector<audio::AudioRouteInput>, std::string, std::optional<std::string>,
                           std::optional<bool>) {
  co_return not_available("audio_init");
}
rt::Task<Reply> audio_load(Engine, std::string) { co_return not_available("audio_load"); }
rt::Task<Reply> audio_load_stems(Engine, std::vector<audio::AudioStemInput>) {
  co_return not_available("audio_load_stems");
}
rt::Task<Reply> audio_prefetch_stems(Engine, std::vector<std::string>) {
  co_return not_available("audio_prefetch_stems");
}
rt::Task<Reply> audio_list_outputs() { co_return not_available("audio_list_outputs"); }
rt::Task<Reply> audio_list_output_info(std::optional<bool>) { co_return not_available("audio_list_output_info"); }

Reply audio_play(Engine) { return not_available("audio_play"); }
Reply audio_seek(Engine, double) { return not_available("audio_seek"); }
Reply audio_pause(Engine) { return not_available("audio_pause"); }
Reply audio_peaks(Engine, std::uint64_t, std::optional<std::string>) { return not_available("audio_peaks"); }
Reply metro_sound(Engine, std::uint32_t) { return not_available("metro_sound"); }
Reply audio_unload(Engine) { return not_available("audio_unload"); }
Reply audio_status(Engine) { return not_available("audio_status"); }
Reply audio_play_at(Engine, double, std::uint64_t, std::optional<double>, std::optional<double>) {
  return not_available("audio_play_at");
}
Reply metro_enabled(Engine, bool) { return not_available("metro_enabled"); }
Reply audio_volumes(Engine, std::optional<double>, std::optional<double>) { return not_available("audio_volumes"); }
Reply audio_set_stem(Engine, std::string, bool, double, double, std::string) {
  return not_available("audio_set_stem");
}
Reply audio_set_stems(Engine, std::vector<audio::AudioStemStateInput>) { return not_available("audio_set_stems"); }
Reply audio_click_only(Engine, double) { return not_available("audio_click_only"); }
Reply audio_set_offset(Engine, double) { return not_available("audio_set_offset"); }
Reply audio_manual_midi(AppHandle, Engine, std::string, std::uint32_t, std::string,
                        std::vector<midi::MidiOutputMessage>) {
  return not_available("audio_manual_midi");
}
Reply audio_cancel_start(Engine, std::uint64_t) { return not_available("audio_cancel_start"); }
Reply audio_cancel_setlist(Engine) { return not_available("audio_cancel_setlist"); }
Reply audio_backing_volume(Engine, double) { return not_available("audio_backing_volume"); }
Reply audio_performance_plan(Engine, audio::PerformancePlanInput) { return not_available("audio_performance_plan"); }
Reply audio_set_playback_rate(Engine, double) { return not_available("audio_set_playback_rate"); }
Reply audio_claim_manual_preset(Engine, std::string, std::uint32_t) {
  return not_available("audio_claim_manual_preset");
}

}  // namespace gw::app::commands
