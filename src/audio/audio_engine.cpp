/*
 * Starts and stops the engine's output and render threads, and changes the rates, frame counts and
 * levels they share through one `EngineState`. A new sample rate or playback rate rescales the
 * stored frame counts and then raises `config_counter`. Changes that affect rendered audio advance
 * `render_generation`, and the audio already queued is either carried into the next generation or
 * thrown away. The metronome and volume setters only store bounded values.
 */
#include "audio/audio_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include "audio/engine_math.h"
#include "audio/devices/rtaudio_layer.h"
#include "audio/render.h"
#include "base/log.h"

namespace gw::audio {

namespace {

[[noreturn]] void fatal(const std::string& text) {
  log::error("app_lib::audio", "{}", text);
  std::abort();
}

Thread<void> spawn_or_die(std::function<void()> body) {
  Result<Thread<void>> thread = spawn_thread(ThreadOptions{}, std::move(body));
  if (!thread.ok()) fatal(thread.error_text());
  return std::move(thread).value();
}

// The mixer may advance `position` at any moment; rescaling must not lose that advance.
template <class F>
void update_position(EngineState& state, F&& rescale) {
  // A failed exchange reloads `current`, so the rescale is computed again from the newest
  // position; a plain load and store would overwrite the mixer's advance.
  uint64_t current = state.position.load();
  while (!state.position.compare_exchange_weak(current, rescale(current))) {
  }
}

}  // namespace

std::shared_ptr<AudioEngine> AudioEngine::start(EngineSettings settings, EngineStartOptions options) {
  if (options.sweep_temp_files) start_temp_sweeper(options.sweep);
  // The constructor is private, so `make_shared` cannot be used here.
  std::shared_ptr<AudioEngine> engine(new AudioEngine());
  engine->state = std::make_shared<EngineState>(settings);

  engine->output_settings_ = options.output;
  std::shared_ptr<devices::DeviceLayer> layer =
      options.device_layer ? std::move(options.device_layer) : std::shared_ptr<devices::DeviceLayer>(devices::make_rtaudio_layer());
  auto [sender, receiver] = rt::unbounded_channel<OutputCommand>();
  // `std::function` needs a copyable closure, so the receiver travels in a shared pointer and is
  // moved out once the thread runs.
  engine->output_thread_.emplace(spawn_or_die(
      [state = engine->state, commands = std::make_shared<OutputCommandReceiver>(std::move(receiver)),
       layer = std::move(layer), output = std::move(options.output)]() mutable {
        run_output_thread(std::move(state), std::move(*commands), std::move(layer), std::move(output));
      }));
  engine->render_thread_.emplace(spawn_or_die(
      [state = engine->state, settings, stop = engine->render_stop_.get_token()] { run_engine_thread(state, settings, stop); }));

  engine->pcm_cache = std::make_shared<PcmCache>(std::move(options.pcm_cache));
  engine->midi_timeline_generation = std::make_shared<std::atomic<uint64_t>>(0);
  engine->preset_timeline_generation = std::make_shared<std::atomic<uint64_t>>(0);
  engine->output_commands.lock()->emplace(std::move(sender));
  return engine;
}

// The order matters: the output thread ends when its channel closes, so the sender must be reset
// before the join, which would otherwise wait forever.
AudioEngine::~AudioEngine() {
  render_stop_.request_stop();
  if (render_thread_) (void)render_thread_->join();
  output_commands.lock_ignoring_poison()->reset();
  if (output_thread_) (void)output_thread_->join();
}

void AudioEngine::notify_state_changed(EngineState& state, bool keep) {
  auto lock = state.render_lock.lock_ignoring_poison();
  if (keep) {
    // Records the rate the queued audio was rendered at and names the generation about to begin as
    // the one that may still play it. Both are stored before `render_generation` advances, so a
    // reader of the new number finds them in place.
    state.carry_rate_pm.store(round_saturating<uint32_t>(rate_from_pm(state.playback_rate_pm.load()) * 1000.0));
    state.carry_generation.store(state.render_generation.load() + 1);
  } else {
    // No generation in practice reaches this value, so nothing is carried over.
    state.carry_generation.store(kU64Max);
    for (RouteQueue& queue : state.route_queues) queue.clear();
  }
  state.render_generation.fetch_add(1);
}

void AudioEngine::advance_plan_position(EngineState& state, uint64_t old_position, uint64_t new_position) {
  // The guard stays alive for the whole call because the plan is only peeked at, not owned.
  RtReadGuard guard(state.rt_readers);
  audio::advance_plan_position(state, state.plan_slot.peek(guard), old_position, new_position);
}

void AudioEngine::rescale_frames_to_sample_rate(EngineState& state, uint32_t new_rate_hz) {
  const uint64_t from = std::max<uint32_t>(state.sample_rate.load(), 1);
  const uint64_t to = std::max<uint32_t>(new_rate_hz, 1);
  if (from == to) return;
  // Keeps each moment in seconds: from 44100 to 48000 Hz, frame 441000 becomes 480000, ten seconds
  // in both.
  auto rescale = [&](uint64_t v) { return static_cast<uint64_t>(mul_div_nearest(v, to, from)); };
  update_position(state, rescale);
  for (std::atomic<uint64_t>* field : {&state.latency_frames, &state.start_frame, &state.duration_frames,
                                       &state.duration_out_frames, &state.click_phase_frames,
                                       &state.click_anchor_frames}) {
    field->store(rescale(field->load()));
  }
  const uint64_t beat = rescale(state.click_frames_per_beat.load());
  // A beat of zero frames is raised to 1.
  state.click_frames_per_beat.store(static_cast<uint32_t>(std::clamp<uint64_t>(beat, 1, kU32Max)));
  state.sample_rate.store(static_cast<uint32_t>(to));
  state.config_counter.fetch_add(1);
}

bool AudioEngine::is_current_entry(const EngineState& state, std::string_view track_id, std::optional<uint32_t> entry) {
  const std::shared_ptr<const CompiledPerformancePlan> plan = state.plan_slot.load();
  if (!plan || !plan->track_id || *plan->track_id != track_id) return false;
  // During a set list the same track may appear more than once, so the index must match too, and a
  // call without an entry is refused. Outside a set list `entry` is ignored.
  if (state.setlist_active.load()) return entry.has_value() && *entry == state.setlist_index.load();
  return true;
}

void AudioEngine::set_pedalboard_ready(std::string_view track_id, std::optional<uint32_t> entry, bool ready) {
  auto lock = state->transport_lock.lock_ignoring_poison();
  // A result for a song that is no longer current is dropped, leaving the new song's flags alone.
  if (!is_current_entry(*state, track_id, entry)) return;
  state->pedalboard_failed.store(!ready);
  state->pedalboard_pending.store(false);
  state->pedalboard_preparing.store(false);
}

double AudioEngine::set_playback_rate_clamped(double rate) {
  const double clamped = std::clamp(rate, 0.5, 1.25);
  const double current = rate_from_pm(state->playback_rate_pm.load());
  // With 1.0 in effect, a request for 1.0004 changes nothing and returns 1.0; a request for 2.0 is
  // applied as 1.25.
  if (std::abs(clamped - current) >= 0.0005) {
    set_playback_rate(clamped);
    return clamped;
  }
  return current;
}

void AudioEngine::set_playback_rate(EngineState& st, double rate) {
  // A rate that is not a positive number would divide every frame count by nothing sensible.
  if (!std::isfinite(rate) || !(rate > 0.0)) return;
  const double old_rate = rate_from_pm(st.playback_rate_pm.load());
  // Faster playback needs fewer output frames: going from 1.0 to 1.25 turns frame 48000 into
  // 38400.
  auto rescale = [&](uint64_t v) { return round_saturating<uint64_t>(static_cast<double>(v) * old_rate / rate); };

  // Derived from the unscaled `duration_frames`, so repeated rate changes do not pile up rounding
  // here.
  st.duration_out_frames.store(saturating_cast<uint64_t>(std::ceil(static_cast<double>(st.duration_frames.load()) / rate)));
  st.playback_rate_pm.store(round_saturating<uint32_t>(1000.0 * rate));
  update_position(st, rescale);
  for (std::atomic<uint64_t>* field : {&st.latency_frames, &st.start_frame, &st.click_phase_frames, &st.click_anchor_frames}) {
    field->store(rescale(field->load()));
  }
  st.click_frames_per_beat.store(std::max<uint32_t>(round_saturating<uint32_t>(static_cast<double>(st.click_frames_per_beat.load()) * old_rate / rate), 1));
  st.config_counter.fetch_add(1);

  auto lock = st.render_lock.lock_ignoring_poison();
  // The queued audio was rendered at the old rate. `notify_state_changed` would record the new
  // one, already stored above, so the carry is written out here.
  st.carry_rate_pm.store(round_saturating<uint32_t>(1000.0 * old_rate));
  st.carry_generation.store(st.render_generation.load() + 1);
  st.render_generation.fetch_add(1);
}

void AudioEngine::audio_set_offset(double ms) {
  state->offset_ms.store(saturating_cast<int64_t>(ms));
  notify_state_changed(*state, true);
}

void AudioEngine::set_metronome(double bpm, uint32_t beats, double phase_seconds) {
  EngineState& st = *state;
  const double s = static_cast<double>(st.sample_rate.load());
  const double r = rate_from_pm(st.playback_rate_pm.load());
  st.click_anchor_frames.store(st.position.load());
  // NaN is tested first because `std::max` would pass it through. Tempos below 1 count as 1.
  const double tempo = std::isnan(bpm) ? 1.0 : std::max(bpm, 1.0);
  // At 48000 Hz and rate 1.0, 120 beats a minute give 24000 frames per beat; at rate 1.25 they
  // give 19200.
  const uint32_t frames = round_saturating<uint32_t>(60.0 * s / (tempo * r));
  st.click_frames_per_beat.store(frames < 2 ? 1 : frames);
  st.click_beats_per_bar.store(std::max<uint32_t>(beats, 1));
  const double phase = std::isnan(phase_seconds) ? 0.0 : std::max(phase_seconds, 0.0);
  st.click_phase_frames.store(saturating_cast<uint64_t>(phase * s / r));
}

void AudioEngine::set_metronome_sound(uint32_t sound) { state->click_sound.store(std::min<uint32_t>(sound, 4)); }

void AudioEngine::set_metronome_enabled(bool on) { state->click_enabled.store(on); }

namespace {
// Thousandths of full level: with a cap of 2.0, an input of 3.0 gives 2000 and -1.0 gives 0.
uint32_t volume_pm(double x, double cap) { return saturating_cast<uint32_t>(std::min(std::max(x, 0.0), cap) * 1000.0); }
}  // namespace

void AudioEngine::set_volumes(std::optional<double> backing, std::optional<double> metro) {
  if (backing) state->backing_gain_pm.store(volume_pm(*backing, 2.0));
  if (metro) state->click_volume_pm.store(volume_pm(*metro, 2.0));
}

void AudioEngine::set_backing_volume(double volume) {
  // An infinite or NaN volume falls back to 1000, the plain level, rather than to the cap.
  state->backing_volume_pm.store(std::isfinite(volume) ? volume_pm(volume, 1.5) : 1000);
}

}  // namespace gw::audio
