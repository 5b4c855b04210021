#include "audio/engine/transport.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "audio/engine/engine_math.h"
#include "audio/engine/render.h"
#include "audio/engine/setlist_state.h"
#include "base/thread.h"

namespace gw::audio {

namespace {

std::optional<uint32_t> index_or_none(uint32_t v) {
  if (v == kNoIndex) return std::nullopt;
  return v;
}

template <class T>
json::OrderedValue or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return json::OrderedValue(*v);
}

// The scheduled start is no longer pending: what is queued was rendered for a position that is gone.
void clear_scheduled_start(EngineState& st) {
  st.latency_frames.store(0);
  st.start_frame.store(0);
  st.audible_start_ms.store(0);
  st.song_end_ms.store(0);
}

// Back to what was heard: the position ran `latency_frames` ahead of the output, never before the start.
void rewind_to_audible(EngineState& st) {
  st.position.store(std::max(saturating_sub(st.position.load(), st.latency_frames.load()), st.start_frame.load()));
}

// The mixer may advance `position` at any moment; rescaling must not lose that advance.
template <class F>
void update_position(EngineState& state, F&& rescale) {
  uint64_t current = state.position.load();
  while (!state.position.compare_exchange_weak(current, rescale(current))) {
  }
}

}  // namespace

json::OrderedValue AudioStatus::to_json() const {
  json::OrderedValue o = json::OrderedValue::object();
  o["position"] = position;
  o["duration"] = duration;
  o["playing"] = playing;
  o["sample_rate"] = sample_rate;
  o["playback_rate"] = playback_rate;
  o["error"] = or_null(error);
  o["warning"] = or_null(warning);
  o["end_remaining_ms"] = or_null(end_remaining_ms);
  o["track_id"] = or_null(track_id);
  o["setlist_active"] = setlist_active;
  o["pedalboard_preparing"] = pedalboard_preparing;
  o["setlist_index"] = or_null(setlist_index);
  o["setlist_prepared_index"] = or_null(setlist_prepared_index);
  o["setlist_plan_id"] = or_null(setlist_plan_id);
  o["setlist_generation"] = setlist_generation;
  o["transition_wait_ms"] = or_null(transition_wait_ms);
  o["setlist_error"] = or_null(setlist_error);
  return o;
}

json::OrderedValue AudioClock::to_json() const {
  json::OrderedValue o = json::OrderedValue::object();
  o["nowMs"] = now_ms;
  o["generation"] = generation;
  o["outputLatencyMs"] = output_latency_ms;
  return o;
}

void run_pedalboard_start_thread(std::shared_ptr<EngineState> state, uint64_t generation, TransportSettings settings) {
  EngineState& st = *state;
  for (;;) {
    if (st.transport_generation.load() != generation) return;
    if (!st.pedalboard_preparing.load()) break;
    std::this_thread::sleep_for(settings.pedalboard_poll);
  }
  auto lock = st.transport_lock.lock_ignoring_poison();
  if (st.transport_generation.load() == generation && !st.pedalboard_failed.load() && st.output_state.load() <= 1) {
    start_playback(st);
  }
}

void start_playback(EngineState& st) {
  st.song_end_ms.store(0);
  if (st.playing.exchange(true)) return;
  st.start_counter.fetch_add(1);
  bool warned = false;
  {
    auto warning = st.warning.lock_ignoring_poison();
    warned = warning->has_value();
  }
  if (warned) st.timeline_resync_counter.fetch_add(1);
}

void play(const std::shared_ptr<EngineState>& state, const TransportSettings& settings) {
  EngineState& st = *state;
  auto lock = st.transport_lock.lock_ignoring_poison();
  st.transition_wait_until_ms.store(0);
  st.transport_generation.fetch_add(1);

  // The output thread may fail the device meanwhile; a failed or connecting output is never overwritten.
  uint32_t output = st.output_state.load();
  do {
    if (output >= 2) return;
  } while (!st.output_state.compare_exchange_weak(output, 0));
  if (output == 1) notify_state_changed(st, false);

  if (st.pedalboard_preparing.load() && !st.playing.load()) {
    const uint64_t generation = st.transport_generation.load();
    auto thread = spawn_thread(ThreadOptions{.name = "gigwarden-pedalboard-start"},
                               [state, generation, settings] { run_pedalboard_start_thread(state, generation, settings); });
    if (!thread.ok()) {
      st.pedalboard_failed.store(true);
      st.pedalboard_preparing.store(false);
      st.pedalboard_pending.store(false);
    }
    return;  // a started thread is detached when its handle goes
  }
  if (!st.pedalboard_failed.load()) start_playback(st);
}

void pause(EngineState& st) {
  auto lock = st.transport_lock.lock_ignoring_poison();
  st.transition_wait_until_ms.store(0);
  st.transport_generation.fetch_add(1);
  const uint64_t latency = st.latency_frames.load();
  rewind_to_audible(st);
  st.playing.store(false);
  clear_scheduled_start(st);
  // Without a lead-in the queued frames stay valid for the next start; the companion channel holds its own.
  if (latency != 0 || st.bridge_mode.load()) notify_state_changed(st, false);
}

void seek(EngineState& st, double seconds) {
  auto lock = st.transport_lock.lock_ignoring_poison();
  st.transition_wait_until_ms.store(0);
  st.transport_generation.fetch_add(1);
  st.song_end_ms.store(0);
  const double s = std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0);
  const uint64_t frames =
      saturating_cast<uint64_t>(static_cast<double>(st.sample_rate.load()) * s / rate_from_pm(st.playback_rate_pm.load()));
  clear_scheduled_start(st);
  st.position.store(frames);
  st.timeline_resync_counter.fetch_add(1);
  st.config_counter.fetch_add(1);
  notify_state_changed(st, false);
}

void cancel_start(EngineState& st, uint64_t generation) {
  auto lock = st.transport_lock.lock_ignoring_poison();
  uint64_t expected = generation;
  if (!st.transport_generation.compare_exchange_strong(expected, generation + 1)) return;
  if (!st.playing.load() || engine_whole_ms(st) >= st.audible_start_ms.load()) return;
  st.playing.store(false);
  rewind_to_audible(st);
  clear_scheduled_start(st);
  notify_state_changed(st, false);
}

void click_only(EngineState& st, std::atomic<uint64_t>& preset_timeline_generation, double duration_seconds) {
  reset_setlist(st);
  auto lock = st.transport_lock.lock_ignoring_poison();
  st.transport_generation.fetch_add(1);
  preset_timeline_generation.fetch_add(1);
  st.warning.lock_ignoring_poison()->reset();

  const double seconds = std::isnan(duration_seconds) ? 0.1 : std::max(duration_seconds, 0.1);
  const uint64_t frames = saturating_cast<uint64_t>(std::ceil(seconds * static_cast<double>(st.sample_rate.load())));
  st.playing.store(false);
  st.duration_frames.store(frames);
  st.duration_out_frames.store(
      saturating_cast<uint64_t>(std::ceil(static_cast<double>(frames) / rate_from_pm(st.playback_rate_pm.load()))));
  clear_scheduled_start(st);
  st.position.store(0);
  st.offset_ms.store(0);
  st.stems_slot.reset();
  st.plan_slot.reset();
  notify_state_changed(st, false);
}

void unload(EngineState& st, std::atomic<uint64_t>& preset_timeline_generation) {
  reset_setlist(st);
  auto lock = st.transport_lock.lock_ignoring_poison();
  st.transport_generation.fetch_add(1);
  preset_timeline_generation.fetch_add(1);
  st.warning.lock_ignoring_poison()->reset();
  st.playing.store(false);
  st.plan_slot.reset();
  st.stems_slot.reset();
  st.duration_frames.store(0);
  st.duration_out_frames.store(0);
  clear_scheduled_start(st);
  st.position.store(0);
  notify_state_changed(st, false);
}

AudioClock engine_clock(const EngineState& st) {
  AudioClock c;
  c.now_ms = engine_time_ms(st);
  c.generation = st.transport_generation.load();
  c.output_latency_ms = st.bridge_mode.load() ? 0.0 : static_cast<double>(st.output_latency_us.load()) / 1000.0;
  return c;
}

double playback_position_seconds(const EngineState& st) {
  const uint64_t frames = std::max(saturating_sub(st.position.load(), st.latency_frames.load()), st.start_frame.load());
  const double seconds = static_cast<double>(frames) / static_cast<double>(std::max<uint32_t>(st.sample_rate.load(), 1)) *
                         rate_from_pm(st.playback_rate_pm.load());
  const std::shared_ptr<const CompiledPerformancePlan> plan = st.plan_slot.load();
  if (!plan || !plan->loops()) return seconds;
  const double end = *plan->duration_seconds;
  const double start = *plan->loop_start_seconds;
  if (seconds < end || !(end > start)) return seconds;
  double rest = std::fmod(seconds - end, end - start);
  if (rest < 0) rest += end - start;
  return start + rest;
}

AudioStatus status_snapshot(EngineState& st) {
  auto transport = st.transport_lock.lock_ignoring_poison();
  auto setlist_error = st.setlist_error.lock_ignoring_poison();
  auto warning = st.warning.lock_ignoring_poison();

  AudioStatus s;
  const double now = engine_time_ms(st);
  s.position = playback_position_seconds(st);
  s.sample_rate = st.sample_rate.load();
  s.duration = static_cast<double>(st.duration_frames.load()) / static_cast<double>(s.sample_rate);
  s.playing = st.playing.load();
  s.playback_rate = rate_from_pm(st.playback_rate_pm.load());
  s.warning = *warning;
  if (const uint64_t end = st.song_end_ms.load(); end != 0) s.end_remaining_ms = static_cast<double>(end) - now;
  if (const auto plan = st.plan_slot.load()) s.track_id = plan->track_id;
  s.setlist_active = st.setlist_active.load();
  s.pedalboard_preparing = st.pedalboard_preparing.load() || st.pedalboard_pending.load();
  s.setlist_index = index_or_none(st.setlist_index.load());
  s.setlist_prepared_index = index_or_none(st.setlist_prepared_index.load());
  if (const auto plan_id = st.setlist_plan_id_slot.load()) s.setlist_plan_id = *plan_id;
  s.setlist_generation = st.setlist_generation.load();
  if (const double wait = static_cast<double>(st.transition_wait_until_ms.load()) - now; wait > 0) {
    s.transition_wait_ms = wait;
  }
  s.setlist_error = *setlist_error;

  const uint32_t output = st.output_state.load();
  if (st.pedalboard_failed.load() && !s.playing) {
    s.error = std::string(kStopPedalboardFailed);
  } else if (st.bridge_stalled.load()) {
    s.error = std::string(kStopBridgeStalled);
  } else if (output == 3) {
    s.error = std::string(kStopOutputConnecting);
  } else if (output == 2) {
    s.error = std::string(kStopOutputFailed);
  } else if (output == 1) {
    s.error = std::string(kStopStarved);
  }
  return s;
}

void rescale_frames_to_sample_rate(EngineState& state, uint32_t new_rate_hz) {
  const uint64_t from = std::max<uint32_t>(state.sample_rate.load(), 1);
  const uint64_t to = std::max<uint32_t>(new_rate_hz, 1);
  if (from == to) return;
  auto rescale = [&](uint64_t v) { return static_cast<uint64_t>(mul_div_nearest(v, to, from)); };
  update_position(state, rescale);
  for (std::atomic<uint64_t>* field : {&state.latency_frames, &state.start_frame, &state.duration_frames,
                                       &state.duration_out_frames, &state.click_phase_frames,
                                       &state.click_anchor_frames}) {
    field->store(rescale(field->load()));
  }
  const uint64_t beat = rescale(state.click_frames_per_beat.load());
  state.click_frames_per_beat.store(static_cast<uint32_t>(std::clamp<uint64_t>(beat, 1, kU32Max)));
  state.sample_rate.store(static_cast<uint32_t>(to));
  state.config_counter.fetch_add(1);
}

void set_playback_rate(EngineState& st, double rate) {
  // A rate that is not a positive number would divide every frame count by nothing sensible.
  if (!std::isfinite(rate) || !(rate > 0.0)) return;
  const double old_rate = rate_from_pm(st.playback_rate_pm.load());
  auto rescale = [&](uint64_t v) { return round_saturating<uint64_t>(static_cast<double>(v) * old_rate / rate); };

  st.duration_out_frames.store(saturating_cast<uint64_t>(std::ceil(static_cast<double>(st.duration_frames.load()) / rate)));
  st.playback_rate_pm.store(round_saturating<uint32_t>(1000.0 * rate));
  update_position(st, rescale);
  for (std::atomic<uint64_t>* field : {&st.latency_frames, &st.start_frame, &st.click_phase_frames, &st.click_anchor_frames}) {
    field->store(rescale(field->load()));
  }
  st.click_frames_per_beat.store(std::max<uint32_t>(round_saturating<uint32_t>(static_cast<double>(st.click_frames_per_beat.load()) * old_rate / rate), 1));
  st.config_counter.fetch_add(1);

  auto lock = st.render_lock.lock_ignoring_poison();
  st.carry_rate_pm.store(round_saturating<uint32_t>(1000.0 * old_rate));
  st.carry_generation.store(st.render_generation.load() + 1);
  st.render_generation.fetch_add(1);
}

double set_playback_rate_clamped(EngineState& st, double rate) {
  const double clamped = std::clamp(rate, 0.5, 1.25);
  const double current = rate_from_pm(st.playback_rate_pm.load());
  if (std::abs(clamped - current) >= 0.0005) {
    set_playback_rate(st, clamped);
    return clamped;
  }
  return current;
}

}  // namespace gw::audio
